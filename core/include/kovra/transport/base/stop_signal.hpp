#pragma once
// StopSignal asks a loop to end: a flag, and a descriptor that turns readable the moment the flag
// is set, so a loop asleep in poll() wakes at once instead of looking at the flag on a timer.
// StopFlag is what the accept loops are handed: a shared StopSignal.

#include <atomic>
#include <chrono>
#include <memory>

#include "kovra/transport/base/wake_event.hpp"

namespace kovra {

// How often a loop looks at a stop whose descriptor could not be made.
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{5};

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // request_stop sets the flag and wakes every waiter; a stop cannot be taken back.
  void request_stop();
  bool stop_requested() const { return requested_.load(); }
  // wait_fd is readable once a stop was requested; -1 when no descriptor could be had.
  int wait_fd() const { return wake_.wait_fd(); }

 private:
  std::atomic<bool> requested_{false};
  WakeEvent wake_;
};

// StopFlag is how a loop and its owner share one stop: every copy is the same StopSignal.
using StopFlag = std::shared_ptr<StopSignal>;

}  // namespace kovra
