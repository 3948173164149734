#pragma once
// RateLimiter is the accept loop's token bucket per source address: a new address may open 40
// connections at once, then about one per 50 ms. Tracking stays bounded at 8192 addresses.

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

class RateLimiter {
 public:
  RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // allow spends one token of `address` at `now` and returns true, or returns false when the
  // bucket holds less than one token (the refill up to `now` is kept either way). The port
  // plays no part, and an IPv4 address and its IPv4-mapped IPv6 form are separate buckets.
  bool allow(const IpAddress& address, MonoTime now);

  // tracked is the number of addresses with a bucket.
  size_t tracked() const;

 private:
  struct Bucket {
    double tokens;
    MonoTime last;
  };

  mutable std::mutex mutex_;
  std::unordered_map<IpAddress, Bucket> buckets_;  // Guarded by mutex_.
};

}  // namespace kovra
