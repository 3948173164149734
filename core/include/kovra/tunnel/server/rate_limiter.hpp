#pragma once
// RateLimiter is the accept loop's token bucket per source: a new source may open 40
// connections at once, then about one per 50 ms. An IPv6 source is its /64 prefix, the block one
// subscriber is given, so one peer cannot take a bucket per address. Tracking stays bounded at
// 8192 sources; when that many were all seen within a minute, the least recently seen make room.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "kovra/transport/base/clock.hpp"
#include "kovra/tunnel/server/ip_address.hpp"

namespace kovra {

inline constexpr double RATE_LIMIT_CAPACITY = 40.0;
inline constexpr double RATE_LIMIT_REFILL_PER_SECOND = 20.0;
inline constexpr size_t RATE_LIMIT_MAX_ADDRESSES = 8192;
inline constexpr std::chrono::seconds RATE_LIMIT_IDLE_PRUNE{60};
// A full table of recent sources drops its least recently seen down to this many.
inline constexpr size_t RATE_LIMIT_KEEP_AFTER_EVICTION = RATE_LIMIT_MAX_ADDRESSES / 8 * 7;

// rate_limit_source is the key `address` is counted under: an IPv4 address, and an IPv4-mapped
// IPv6 address, as it stands (each names one host); any other IPv6 address as its /64 prefix.
IpAddress rate_limit_source(const IpAddress& address);

class RateLimiter {
 public:
  RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // allow spends one token of the bucket of `address`'s source at `now` and returns true, or
  // returns false when the bucket holds less than one token (the refill up to `now` is kept
  // either way). The port plays no part, and an IPv4 address and its IPv4-mapped IPv6 form are
  // separate buckets.
  bool allow(const IpAddress& address, MonoTime now);

  // tracked is the number of sources with a bucket.
  size_t tracked() const;

 private:
  struct Bucket {
    double tokens;
    MonoTime last;
  };

  // make_room runs when a new source finds the table full: sources idle for a minute go, then,
  // if the table is still full, the least recently seen.
  void make_room(MonoTime now);

  mutable std::mutex mutex_;
  std::unordered_map<IpAddress, Bucket> buckets_;  // Guarded by mutex_.
};

}  // namespace kovra
