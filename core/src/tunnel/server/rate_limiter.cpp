#include "kovra/tunnel/server/rate_limiter.hpp"

#include <algorithm>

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

bool RateLimiter::allow(const IpAddress& address, MonoTime now) {
  std::lock_guard lock(mutex_);
  if (buckets_.size() >= RATE_LIMIT_MAX_ADDRESSES) {
    // A bucket dated after `now` has a negative age and stays.
    std::erase_if(buckets_, [now](const auto& entry) { return now - entry.second.last >= RATE_LIMIT_IDLE_PRUNE; });
    // Every tracked address active within the last minute: forget them all rather than grow.
    if (buckets_.size() >= RATE_LIMIT_MAX_ADDRESSES) {
      buckets_.clear();
    }
  }
  auto it = buckets_.try_emplace(address, Bucket{RATE_LIMIT_CAPACITY, now}).first;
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
