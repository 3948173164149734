#pragma once
// Every thread starts here: a 2 MiB stack, no name. A thread that cannot be started ends the
// process with "failed to spawn thread".

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>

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

}  // namespace kovra
