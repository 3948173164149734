#include "kovra/tunnel/server/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

TEST(RateLimiter, SourcesAreIpv4AddressesAndIpv6Prefixes) {
  RateLimiter limiter;
  const IpAddress v4 = addr("192.0.2.1");
  ASSERT_EQ(allowed_in_burst(limiter, v4, T0, 41), 40);
  // The IPv4-mapped form of the same address, and a neighbour, have buckets of their own.
  EXPECT_EQ(allowed_in_burst(limiter, addr("::ffff:192.0.2.1"), T0, 40), 40);
  EXPECT_EQ(allowed_in_burst(limiter, addr("::ffff:192.0.2.2"), T0, 40), 40);
  EXPECT_EQ(allowed_in_burst(limiter, addr("192.0.2.2"), T0, 40), 40);
  // IPv6 addresses count by their /64: the second address finds the first one's bucket spent.
  EXPECT_EQ(allowed_in_burst(limiter, addr("2001:db8:1:2::1"), T0, 40), 40);
  EXPECT_FALSE(limiter.allow(addr("2001:db8:1:2:ffff:ffff:ffff:ffff"), T0));
  EXPECT_EQ(allowed_in_burst(limiter, addr("2001:db8:1:3::1"), T0, 40), 40);
  EXPECT_EQ(limiter.tracked(), 6u);
  EXPECT_EQ(rate_limit_source(addr("2001:db8:1:2:aaaa::9")), addr("2001:db8:1:2::"));
}

TEST(RateLimiter, OneSourceWithManyIpv6AddressesCannotEmptyTheTable) {
  RateLimiter limiter;
  const IpAddress drained = addr("203.0.113.7");
  const IpAddress half = addr("2001:db8:aaaa::1");
  ASSERT_EQ(allowed_in_burst(limiter, drained, T0, 41), 40);
  ASSERT_EQ(allowed_in_burst(limiter, half, T0, 20), 20);
  Ipv6Bytes peer = addr("2001:db8:bbbb:cccc::").v6_bytes();
  for (uint32_t i = 0; i < 9000; ++i) {
    peer[12] = static_cast<uint8_t>(i >> 24);
    peer[13] = static_cast<uint8_t>(i >> 16);
    peer[14] = static_cast<uint8_t>(i >> 8);
    peer[15] = static_cast<uint8_t>(i);
    EXPECT_EQ(limiter.allow(IpAddress::v6(peer), T0), i < 40) << i;
  }
  EXPECT_EQ(limiter.tracked(), 3u);
  // The others' buckets are as they were left.
  EXPECT_FALSE(limiter.allow(drained, T0));
  EXPECT_EQ(allowed_in_burst(limiter, half, T0, 21), 20);
}

TEST(RateLimiter, FullMapOfRecentSourcesDropsTheLeastRecentlySeen) {
  RateLimiter limiter;
  // Sources 2 .. 8192 arrive one microsecond apart; then source 1 spends its whole bucket.
  for (uint32_t i = 2; i <= RATE_LIMIT_MAX_ADDRESSES; ++i) {
    ASSERT_TRUE(limiter.allow(v4_of(i), T0 + std::chrono::microseconds(i)));
  }
  const IpAddress drained = v4_of(1);
  const MonoTime later = T0 + seconds(1);
  ASSERT_EQ(allowed_in_burst(limiter, drained, later, 40), 40);
  ASSERT_EQ(limiter.tracked(), RATE_LIMIT_MAX_ADDRESSES);
  // Every source was seen within 60 s, so pruning frees nothing: the least recently seen go.
  EXPECT_TRUE(limiter.allow(v4_of(100'000), later));
  EXPECT_EQ(limiter.tracked(), RATE_LIMIT_KEEP_AFTER_EVICTION + 1);
  // The drained source keeps its spent bucket.
  EXPECT_FALSE(limiter.allow(drained, later));
  const uint32_t evicted = RATE_LIMIT_MAX_ADDRESSES - RATE_LIMIT_KEEP_AFTER_EVICTION;
  const size_t tracked = limiter.tracked();
  EXPECT_TRUE(limiter.allow(v4_of(evicted + 2), later));  // the oldest one kept
  EXPECT_EQ(limiter.tracked(), tracked);
  EXPECT_TRUE(limiter.allow(v4_of(evicted + 1), later));  // the last one dropped, back anew
  EXPECT_EQ(limiter.tracked(), tracked + 1);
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

// A deliberately plain model of the token buckets, keyed by source text: an IPv6 address that is
// not IPv4-mapped counts by its first 64 bits.
class NaiveLimiterModel {
 public:
  bool allow(const IpAddress& a, MonoTime now) {
    IpAddress source = a;
    if (a.is_v6() && a.to_text().rfind("::ffff:", 0) != 0) {
      Ipv6Bytes b = a.v6_bytes();
      for (size_t i = 8; i < 16; ++i) {
        b[i] = 0;
      }
      source = IpAddress::v6(b);
    }
    const std::string key = (source.is_v6() ? "6/" : "4/") + source.to_text();
    if (buckets_.find(key) == buckets_.end() && buckets_.size() >= 8192) {
      for (auto it = buckets_.begin(); it != buckets_.end();) {
        const bool idle = it->second.last <= now && now - it->second.last >= seconds(60);
        it = idle ? buckets_.erase(it) : std::next(it);
      }
      if (buckets_.size() >= 8192) {
        // Least recently seen first; at one moment, IPv4 before IPv6, then by address bytes.
        std::vector<std::pair<std::tuple<MonoTime, bool, Ipv6Bytes>, std::string>> by_age;
        for (const auto& [source_key, b] : buckets_) {
          by_age.push_back({{b.last, b.source.is_v6(), b.source.v6_bytes()}, source_key});
        }
        std::sort(by_age.begin(), by_age.end());
        for (size_t i = 0; i < 1024; ++i) {
          buckets_.erase(by_age[i].second);
        }
      }
    }
    if (buckets_.find(key) == buckets_.end()) {
      buckets_[key] = Bucket{40.0, now, source};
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
    IpAddress source;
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
    // milliseconds, so ages of exactly 60 s, refills of exactly one token and sources seen at
    // the same moment occur. Stretches of floods fill the table with recent sources.
    const uint64_t r = rng() % 100;
    const bool flood = (op / 20'000) % 2 == 1;
    if (r < 60) {
      now += milliseconds(rng() % (flood ? 2 : 20));
    } else if (r < 62 && !flood) {
      now += seconds(rng() % 90);
    }
    const MonoTime when = (r == 99) ? now - seconds(rng() % 120) : now;
    // A few hot addresses that get limited, and a wide spread that fills the map.
    const uint32_t n =
        (rng() % 4 == 0) ? static_cast<uint32_t>(rng() % 5) : static_cast<uint32_t>(rng() % (flood ? 60'000 : 12'000));
    // IPv6 sources: several addresses in each /64, and now and then an IPv4-mapped one.
    const auto hi = static_cast<uint8_t>(n >> 8);
    const auto lo = static_cast<uint8_t>(n);
    IpAddress a = v4_of(0x08000000u + n);
    if (n % 7 == 0) {
      a = IpAddress::v6({0x20, 0x01, 0x48, 0x60, 0, 0, hi, static_cast<uint8_t>(lo & 0xF8), 0, 0, 0, 0, 0, 0, 0,
                         static_cast<uint8_t>(lo & 7)});
    } else if (n % 11 == 0) {
      a = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 8, 0, hi, lo});
    }
    ASSERT_EQ(limiter.allow(a, when), model.allow(a, when)) << "op " << op;
    ASSERT_EQ(limiter.tracked(), model.size()) << "op " << op;
  }
}

}  // namespace
}  // namespace kovra
