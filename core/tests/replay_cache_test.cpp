#include "kovra/tunnel/server/replay_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

namespace kovra {
namespace {

using Key = std::array<uint8_t, REPLAY_KEY_LEN>;
using std::chrono::milliseconds;
using std::chrono::seconds;

Key key_of(uint32_t n) {
  Key k{};
  for (size_t i = 0; i < 4; ++i) {
    k[i] = static_cast<uint8_t>(n >> (8 * i));
  }
  k[31] = 0xEE;
  return k;
}

bool accepted(ReplayCache& cache, const Key& k) {
  auto r = cache.check_and_insert(k);
  if (!r) {
    EXPECT_EQ(r.error().kind, CryptoErrorKind::ReplayedClientHello);
  }
  return r.ok();
}

// The cache is created at t; the key K goes in at t.
struct ReplayTimeline : ::testing::Test {
  ManualClock clock;
  ReplayCache cache{clock};
  Key k = key_of(1);
  void SetUp() override { ASSERT_TRUE(accepted(cache, k)); }
};

TEST_F(ReplayTimeline, RefusedForAWindowThenDroppedAtTheSecondRotation) {
  clock.advance(seconds(129));
  EXPECT_FALSE(accepted(cache, k));
  clock.advance(seconds(1));  // t+130: rotates; K is now in the previous generation
  EXPECT_FALSE(accepted(cache, k));
  clock.advance(seconds(129));  // t+259: 129 s after the rotation
  EXPECT_FALSE(accepted(cache, k));
  clock.advance(seconds(1));  // t+260: rotates again and K falls out
  EXPECT_TRUE(accepted(cache, k));
  EXPECT_FALSE(accepted(cache, k));
}

TEST_F(ReplayTimeline, FirstCallTwoWindowsLaterClearsBoth) {
  clock.advance(seconds(260));
  EXPECT_TRUE(accepted(cache, k));
}

TEST_F(ReplayTimeline, JustUnderTwoWindowsRotatesInsteadOfClearing) {
  clock.advance(seconds(260) - milliseconds(1));
  EXPECT_FALSE(accepted(cache, k));
}

TEST_F(ReplayTimeline, SeenRecentlyAppliesTheRotationRuleReadOnly) {
  EXPECT_TRUE(cache.seen_recently(k));
  EXPECT_FALSE(cache.seen_recently(key_of(2)));
  clock.advance(seconds(130));
  EXPECT_TRUE(cache.seen_recently(k));  // a rotation now would keep it as previous
  clock.advance(seconds(70));
  EXPECT_TRUE(cache.seen_recently(k));
  clock.advance(seconds(60));  // t+260: a call now would clear everything
  EXPECT_FALSE(cache.seen_recently(k));
  // None of those looks rotated anything, so this first real call, at t+260, clears.
  EXPECT_TRUE(accepted(cache, k));
}

TEST_F(ReplayTimeline, SeenRecentlyAfterARotationChecksOnlyTheSurvivors) {
  clock.advance(seconds(130));
  ASSERT_TRUE(accepted(cache, key_of(2)));  // rotates: K previous, key 2 current
  clock.advance(seconds(130));
  EXPECT_FALSE(cache.seen_recently(k));
  EXPECT_TRUE(cache.seen_recently(key_of(2)));
}

TEST(ReplayCache, FullCurrentGenerationRefusesNewKeysUntilRotation) {
  ManualClock clock;
  ReplayCache cache(clock);
  for (uint32_t i = 0; i < REPLAY_MAX_ENTRIES; ++i) {
    ASSERT_TRUE(cache.check_and_insert(key_of(i)).ok()) << i;
  }
  const Key fresh = key_of(REPLAY_MAX_ENTRIES);
  EXPECT_FALSE(accepted(cache, fresh));
  EXPECT_FALSE(cache.seen_recently(fresh));  // refused for room, not remembered
  clock.advance(seconds(130));
  // The previous generation does not count toward the limit.
  EXPECT_TRUE(accepted(cache, fresh));
  EXPECT_FALSE(accepted(cache, key_of(0)));
}

// A deliberately plain model: every remembered key with the generation it entered in.
class NaiveReplayModel {
 public:
  NaiveReplayModel(MonoTime start, size_t max_entries) : epoch_(start), max_entries_(max_entries) {}

  bool check_and_insert(const Key& k, MonoTime now) {
    advance_to(now);
    if (remembered(k, false) || in_generation(generation_) >= max_entries_) {
      return false;
    }
    entries_.emplace_back(k, generation_);
    return true;
  }

  bool seen_recently(const Key& k, MonoTime now) const {
    const auto e = now - epoch_;
    if (e >= seconds(260)) {
      return false;
    }
    return remembered(k, e >= seconds(130));
  }

 private:
  void advance_to(MonoTime now) {
    const auto e = now - epoch_;
    if (e >= seconds(260)) {
      entries_.clear();
      epoch_ = now;
    } else if (e >= seconds(130)) {
      ++generation_;
      epoch_ = now;
      std::erase_if(entries_, [this](const auto& entry) { return entry.second + 1 < generation_; });
    }
  }
  bool remembered(const Key& k, bool current_only) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry.first == k && (!current_only || entry.second == generation_);
    });
  }
  size_t in_generation(uint64_t g) const {
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [g](const auto& entry) { return entry.second == g; }));
  }

  MonoTime epoch_;
  size_t max_entries_;
  uint64_t generation_ = 0;
  std::vector<std::pair<Key, uint64_t>> entries_;
};

TEST(ReplayCache, AgreesWithNaiveModel) {
  std::mt19937_64 rng(20261231);
  const std::chrono::nanoseconds kSteps[] = {
      seconds(0),   milliseconds(1), seconds(1),   seconds(65),  seconds(129),          seconds(130),
      seconds(131), seconds(259),    seconds(260), seconds(400), milliseconds(129'999), milliseconds(130'001),
  };
  for (size_t max_entries : {size_t{4}, size_t{16}, size_t{1000}}) {
    SCOPED_TRACE(max_entries);
    ManualClock clock;
    ReplayCache cache(clock, max_entries);
    NaiveReplayModel model(clock.now(), max_entries);
    for (int op = 0; op < 40000; ++op) {
      if (rng() % 8 == 0) {
        clock.advance(kSteps[rng() % std::size(kSteps)]);
      }
      // Enough distinct keys to fill the current generation, few enough to repeat often.
      const Key k = key_of(static_cast<uint32_t>(rng() % (2 * max_entries + 8)));
      if (rng() % 3 == 0) {
        ASSERT_EQ(cache.seen_recently(k), model.seen_recently(k, clock.now())) << "op " << op;
      } else {
        ASSERT_EQ(cache.check_and_insert(k).ok(), model.check_and_insert(k, clock.now())) << "op " << op;
      }
    }
  }
}

}  // namespace
}  // namespace kovra
