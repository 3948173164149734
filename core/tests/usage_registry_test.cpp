/*
 * Checks that a user's traffic total comes out right: counters start at zero, lookups of one name
 * share one set of counters, asking for a total adds no entry, and up plus down stops at
 * UINT64_MAX instead of wrapping.
 */
#include "kovra/tunnel/server/usage_registry.hpp"

#include <gtest/gtest.h>

#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra {
namespace {

TEST(TrafficCounters, NewCountersReadZero) {
  auto c = new_traffic_counters();
  EXPECT_EQ(c->total_connections.load(), 0u);
  EXPECT_EQ(c->active_connections.load(), 0u);
  EXPECT_EQ(c->bytes_up.load(), 0u);
  EXPECT_EQ(c->bytes_down.load(), 0u);
  // A second call must give a different object, as the pointers are compared here, not the counts.
  EXPECT_NE(c, new_traffic_counters());
}

TEST(UsageRegistry, UsageTotalOfUnseenNameIsZeroAndCreatesNothing) {
  UsageRegistry registry;
  EXPECT_EQ(registry.usage_total("nobody"), 0u);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(UsageRegistry, UsageForCreatesOnceAndSharesCounters) {
  UsageRegistry registry;
  auto first = registry.usage_for("alice");
  EXPECT_EQ(first->bytes_up.load(), 0u);
  EXPECT_EQ(first->active_connections.load(), 0u);
  auto second = registry.usage_for("alice");
  EXPECT_EQ(first, second);
  EXPECT_EQ(registry.size(), 1u);

  first->bytes_up += 300;
  second->bytes_down += 45;
  EXPECT_EQ(registry.usage_total("alice"), 345u);
  // Names match byte for byte.
  EXPECT_EQ(registry.usage_total("Alice"), 0u);
  // The explicit length keeps the trailing NUL in the name, so a comparison that stopped at the
  // terminator would wrongly find alice.
  EXPECT_EQ(registry.usage_total(std::string_view("alice\0", 6)), 0u);
}

TEST(UsageRegistry, UsageTotalSaturates) {
  // The cases sit around the limit: UINT64_MAX - 10 plus 9 still fits, plus 10 lands exactly on
  // the maximum, and plus 20 would wrap to 9 in plain 64-bit addition.
  const struct {
    uint64_t up;
    uint64_t down;
    uint64_t total;
  } kCases[] = {
      {UINT64_MAX - 10, 20, UINT64_MAX},
      {UINT64_MAX - 10, 10, UINT64_MAX},
      {UINT64_MAX - 10, 9, UINT64_MAX - 1},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.up);
    UsageRegistry registry;
    auto counters = registry.usage_for("u");
    counters->bytes_up = c.up;
    counters->bytes_down = c.down;
    EXPECT_EQ(registry.usage_total("u"), c.total);
  }
}

}  // namespace
}  // namespace kovra
