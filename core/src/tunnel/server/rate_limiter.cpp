#include "kovra/tunnel/server/rate_limiter.hpp"

#include <algorithm>
#include <vector>

namespace kovra {
namespace {

// Whole seconds and the nanoseconds beyond them, summed as a double, so the refill does not
// depend on how the clock's tick converts to floating point.
double elapsed_seconds(MonoTime last, MonoTime now) {
  if (last >= now) {
    return 0.0;
  }
  const auto d = now - last;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

IpAddress rate_limit_source(const IpAddress& address) {
  if (address.is_v4() || address.is_v4_mapped()) {
    return address;
  }
  Ipv6Bytes prefix = address.v6_bytes();
  std::fill(prefix.begin() + 8, prefix.end(), uint8_t{0});
  return IpAddress::v6(prefix);
}

void RateLimiter::make_room(MonoTime now) {
  // A bucket dated after `now` has a negative age and stays.
  std::erase_if(buckets_, [now](const auto& entry) { return now - entry.second.last >= RATE_LIMIT_IDLE_PRUNE; });
  if (buckets_.size() < RATE_LIMIT_MAX_ADDRESSES) {
    return;
  }
  // Every source was active within the last minute. Forgetting them all would hand each a full
  // bucket again, so only the least recently seen go, enough of them that the next ones to come
  // in do not each pay for this pass. Sources seen at the same moment go in address order.
  struct Seen {
    MonoTime last;
    const IpAddress* source;
  };
  std::vector<Seen> seen;
  seen.reserve(buckets_.size());
  for (const auto& [source, bucket] : buckets_) {
    seen.push_back(Seen{bucket.last, &source});
  }
  const auto earlier = [](const Seen& a, const Seen& b) {
    if (a.last != b.last) {
      return a.last < b.last;
    }
    if (a.source->is_v6() != b.source->is_v6()) {
      return b.source->is_v6();
    }
    return a.source->v6_bytes() < b.source->v6_bytes();
  };
  const auto cut = seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - RATE_LIMIT_KEEP_AFTER_EVICTION);
  std::nth_element(seen.begin(), cut, seen.end(), earlier);
  std::vector<IpAddress> evicted;
  evicted.reserve(static_cast<size_t>(cut - seen.begin()));
  for (auto it = seen.begin(); it != cut; ++it) {
    evicted.push_back(*it->source);
  }
  for (const IpAddress& source : evicted) {
    buckets_.erase(source);
  }
}

bool RateLimiter::allow(const IpAddress& address, MonoTime now) {
  const IpAddress source = rate_limit_source(address);
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    // Only a new source needs room; a known one keeps the table as it is.
    if (buckets_.size() >= RATE_LIMIT_MAX_ADDRESSES) {
      make_room(now);
    }
    it = buckets_.emplace(source, Bucket{RATE_LIMIT_CAPACITY, now}).first;
  }
  Bucket& bucket = it->second;
  const double refilled = bucket.tokens + elapsed_seconds(bucket.last, now) * RATE_LIMIT_REFILL_PER_SECOND;
  bucket.tokens = std::min(RATE_LIMIT_CAPACITY, refilled);
  bucket.last = now;
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  return false;
}

size_t RateLimiter::tracked() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace kovra
