#pragma once
// Every thread starts here: a 2 MiB stack, no name. A thread that cannot be started ends the
// process with "failed to spawn thread".

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace kovra {

inline constexpr size_t THREAD_STACK_LEN = 2 * 1024 * 1024;

// JoinableThread joins in its destructor when it was not joined before.
class JoinableThread {
 public:
  JoinableThread() = default;
  explicit JoinableThread(std::function<void()> body);
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  JoinableThread(JoinableThread&& o) noexcept;
  JoinableThread& operator=(JoinableThread&& o) noexcept;
  ~JoinableThread();
  bool joinable() const { return started_; }
  void join();
  // detach lets the thread run on with nobody waiting for it.
  void detach();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// spawn_detached starts a thread nobody joins. live_detached_threads counts those still
// running, so tests can wait until every one has ended.
void spawn_detached(std::function<void()> body);
size_t live_detached_threads();

// StandbyLauncher keeps one detached thread started ahead of need and parked. launch() hands
// the body to it, so the work begins after an ordinary wake-up instead of a thread start (which
// a busy scheduler may hold back for a whole time slice), then starts the next standby thread.
// Every body still runs on a thread of its own that ends with it, counted by
// live_detached_threads from launch() on. Destroying the launcher lets the parked thread end
// without running anything.
class StandbyLauncher {
 public:
  StandbyLauncher();
  StandbyLauncher(const StandbyLauncher&) = delete;
  StandbyLauncher& operator=(const StandbyLauncher&) = delete;
  ~StandbyLauncher();
  void launch(std::function<void()> body);

  struct Slot;  // shared between the launcher and the parked thread

 private:
  void start_standby();
  std::shared_ptr<Slot> parked_;
};

}  // namespace kovra
