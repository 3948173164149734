// StandbyLauncher: every body runs once, each on a thread of its own, and the parked thread ends
// with the launcher.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/ready_pool.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

TEST(StandbyLauncher, RunsEveryBodyOnceOnItsOwnThread) {
  const size_t baseline = live_detached_threads();
  constexpr int BODIES = 50;
  std::mutex mutex;
  std::vector<pthread_t> threads;
  std::atomic<int> runs{0};
  {
    StandbyLauncher launcher;
    for (int i = 0; i < BODIES; ++i) {
      launcher.launch([&] {
        {
          std::lock_guard lock(mutex);
          threads.push_back(pthread_self());
        }
        runs += 1;
      });
    }
    ASSERT_TRUE(test::wait_until([&] { return runs.load() == BODIES; }));
  }
  // The launcher is gone: its parked thread ends without running anything more.
  EXPECT_TRUE(test::wait_for_detached(baseline));
  EXPECT_EQ(runs.load(), BODIES);
  std::lock_guard lock(mutex);
  const pthread_t caller = pthread_self();
  for (const pthread_t t : threads) {
    EXPECT_FALSE(pthread_equal(t, caller));
  }
}

TEST(StandbyLauncher, BodiesRunConcurrently) {
  const size_t baseline = live_detached_threads();
  constexpr int BODIES = 8;
  std::atomic<int> arrived{0};
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  {
    StandbyLauncher launcher;
    for (int i = 0; i < BODIES; ++i) {
      launcher.launch([&] {
        arrived += 1;
        while (!go.load()) {
          std::this_thread::yield();
        }
        done += 1;
      });
    }
    // All bodies are running at once: each has a thread of its own, none waits for another.
    EXPECT_TRUE(test::wait_until([&] { return arrived.load() == BODIES; }));
    go = true;
    EXPECT_TRUE(test::wait_until([&] { return done.load() == BODIES; }));
  }
  EXPECT_TRUE(test::wait_for_detached(baseline));
}

TEST(ReadyPool, HoldsUpToItsCapacityAndHandsEachValueOutOnce) {
  ReadyPool<int> pool(2);
  EXPECT_FALSE(pool.take().has_value());
  int made = 0;
  auto make = [&]() -> std::optional<int> { return ++made; };
  EXPECT_TRUE(pool.top_up(make));
  EXPECT_TRUE(pool.top_up(make));
  EXPECT_TRUE(pool.full());
  EXPECT_FALSE(pool.top_up(make));
  EXPECT_EQ(made, 2);  // a full pool does not make a value only to drop it

  std::vector<int> taken;
  while (auto v = pool.take()) {
    taken.push_back(*v);
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_FALSE(pool.top_up([]() -> std::optional<int> { return std::nullopt; }));
  EXPECT_FALSE(pool.take().has_value());
}

// Its maker sleeps while the pool is full; every take wakes it to top the pool up again.
TEST(ReadyPool, TakingWakesTheMaker) {
  ReadyPool<int> pool(1);
  const auto woken = [&pool] {
    pollfd p{pool.wanted().wait_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  ASSERT_TRUE(pool.top_up([]() -> std::optional<int> { return 7; }));
  EXPECT_FALSE(woken());
  EXPECT_EQ(pool.take(), 7);
  EXPECT_TRUE(woken());
  pool.wanted().clear();
  EXPECT_FALSE(woken());
}

}  // namespace
}  // namespace kovra
