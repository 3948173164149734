#include "kovra/tunnel/server/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>

namespace kovra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

IpAddress v4_of(uint32_t n) {
  return IpAddress::v4({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)});
}

IpAddress addr(const char* text) { return *IpAddress::parse(text); }

const MonoTime T0 = MonoTime(std::chrono::hours(1000));

int allowed_in_burst(RateLimiter& limiter, const IpAddress& a, MonoTime now, int attempts) {
  int n = 0;
  for (int i = 0; i < attempts; ++i) {
    n += limiter.allow(a, now) ? 1 : 0;
  }
  return n;
}

TEST(RateLimiter, FortyAtOnceThenOnePerFiftyMilliseconds) {
  RateLimiter limiter;
  const IpAddress a = addr("203.0.113.7");
  EXPECT_EQ(allowed_in_burst(limiter, a, T0, 40), 40);
  EXPECT_FALSE(limiter.allow(a, T0));
  EXPECT_TRUE(limiter.allow(a, T0 + milliseconds(50)));
  EXPECT_FALSE(limiter.allow(a, T0 + milliseconds(50)));
  // A long pause refills to the capacity and no further.
  EXPECT_EQ(allowed_in_burst(limiter, a, T0 + seconds(3600), 50), 40);
}

TEST(RateLimiter, RefusedAttemptKeepsTheFractionEarned) {
  RateLimiter limiter;
  const IpAddress a = addr("198.51.100.1");
  ASSERT_EQ(allowed_in_burst(limiter, a, T0, 41), 40);
  // 1/32 s earns 0.625 tokens: not enough alone, enough together with the next 1/32 s.
  const auto step = std::chrono::microseconds(31250);
  EXPECT_FALSE(limiter.allow(a, T0 + step));
  EXPECT_TRUE(limiter.allow(a, T0 + 2 * step));
  EXPECT_FALSE(limiter.allow(a, T0 + 2 * step));  // 0.25 left
}

TEST(RateLimiter, AddressesAreSeparateKeys) {
  RateLimiter limiter;
  const IpAddress v4 = addr("192.0.2.1");
  ASSERT_EQ(allowed_in_burst(limiter, v4, T0, 41), 40);
  // The IPv4-mapped form of the same address, and a neighbour, have buckets of their own.
  EXPECT_EQ(allowed_in_burst(limiter, addr("::ffff:192.0.2.1"), T0, 40), 40);
  EXPECT_EQ(allowed_in_burst(limiter, addr("192.0.2.2"), T0, 40), 40);
  EXPECT_EQ(limiter.tracked(), 3u);
}

TEST(RateLimiter, FullMapOfRecentAddressesIsForgottenWhole) {
  RateLimiter limiter;
  const IpAddress drained = v4_of(1);
  ASSERT_EQ(allowed_in_burst(limiter, drained, T0, 41), 40);
  for (uint32_t i = 2; i <= RATE_LIMIT_MAX_ADDRESSES; ++i) {
    ASSERT_TRUE(limiter.allow(v4_of(i), T0 + seconds(1)));
  }
  ASSERT_EQ(limiter.tracked(), RATE_LIMIT_MAX_ADDRESSES);
  // Every address was seen within 60 s, so pruning frees nothing and the map is emptied.
  EXPECT_TRUE(limiter.allow(v4_of(100'000), T0 + seconds(59)));
  EXPECT_EQ(limiter.tracked(), 1u);
  EXPECT_EQ(allowed_in_burst(limiter, drained, T0 + seconds(59), 41), 40);
}

TEST(RateLimiter, PruneDropsOnlyAddressesIdleSixtySeconds) {
  RateLimiter limiter;
  for (uint32_t i = 1; i <= 100; ++i) {
    ASSERT_TRUE(limiter.allow(v4_of(i), T0));
  }
  // One bucket dated later than the check that prunes: it stays.
  ASSERT_TRUE(limiter.allow(v4_of(101), T0 + seconds(600)));
  for (uint32_t i = 102; i <= RATE_LIMIT_MAX_ADDRESSES; ++i) {
    ASSERT_TRUE(limiter.allow(v4_of(i), T0 + seconds(30)));
  }
  ASSERT_EQ(limiter.tracked(), RATE_LIMIT_MAX_ADDRESSES);
  EXPECT_TRUE(limiter.allow(v4_of(200'000), T0 + seconds(60)));
  EXPECT_EQ(limiter.tracked(), RATE_LIMIT_MAX_ADDRESSES - 100 + 1);
  // The future-dated bucket kept its spent token: no refill for a time before its last check.
  EXPECT_EQ(allowed_in_burst(limiter, v4_of(101), T0 + seconds(60), 40), 39);
}

// A deliberately plain model of the token buckets, keyed by address text.
class NaiveLimiterModel {
 public:
  bool allow(const IpAddress& a, MonoTime now) {
    if (buckets_.size() >= 8192) {
      for (auto it = buckets_.begin(); it != buckets_.end();) {
        const bool idle = it->second.last <= now && now - it->second.last >= seconds(60);
        it = idle ? buckets_.erase(it) : std::next(it);
      }
      if (buckets_.size() >= 8192) {
        buckets_.clear();
      }
    }
    const std::string key = (a.is_v6() ? "6/" : "4/") + a.to_text();
    if (buckets_.find(key) == buckets_.end()) {
      buckets_[key] = Bucket{40.0, now};
    }
    Bucket& b = buckets_[key];
    double elapsed = 0.0;
    if (now > b.last) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
      elapsed = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    }
    b.tokens = std::min(40.0, b.tokens + elapsed * 20.0);
    b.last = now;
    if (b.tokens >= 1.0) {
      b.tokens -= 1.0;
      return true;
    }
    return false;
  }
  size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    MonoTime last;
  };
  std::map<std::string, Bucket> buckets_;
};

TEST(RateLimiter, AgreesWithNaiveModel) {
  std::mt19937_64 rng(7);
  RateLimiter limiter;
  NaiveLimiterModel model;
  MonoTime now = T0;
  for (int op = 0; op < 120'000; ++op) {
    // Mostly small steps, sometimes long pauses, now and then a check dated in the past. Whole
    // milliseconds, so ages of exactly 60 s and refills of exactly one token occur.
    const uint64_t r = rng() % 100;
    if (r < 60) {
      now += milliseconds(rng() % 20);
    } else if (r < 62) {
      now += seconds(rng() % 90);
    }
    const MonoTime when = (r == 99) ? now - seconds(rng() % 120) : now;
    // A few hot addresses that get limited, and a wide spread that fills the map.
    const uint32_t n = (rng() % 4 == 0) ? static_cast<uint32_t>(rng() % 5) : static_cast<uint32_t>(rng() % 12'000);
    const IpAddress a = (n % 7 == 0) ? IpAddress::v6({0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)})
                                     : v4_of(0x08000000u + n);
    ASSERT_EQ(limiter.allow(a, when), model.allow(a, when)) << "op " << op;
    ASSERT_EQ(limiter.tracked(), model.size()) << "op " << op;
  }
}

}  // namespace
}  // namespace kovra
