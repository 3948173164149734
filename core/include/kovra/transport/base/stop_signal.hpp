#pragma once
// StopSignal asks a loop to end: a flag, and a descriptor that turns readable the moment the flag
// is set, so a loop asleep in poll() wakes at once instead of looking at the flag on a timer.
// StopFlag is what the accept loops are handed: a shared StopSignal, or the bare shared flag of
// code written before it.

#include <atomic>
#include <chrono>
#include <memory>

#include "kovra/transport/base/wake_event.hpp"

namespace kovra {

// How often a loop looks at a stop flag that cannot wake it.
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

// StopFlag is one loop's view of its owner's stop: cheap to copy, every copy the same stop.
class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
  // A bare shared flag wakes nobody: a loop given one looks at it every STOP_POLL_INTERVAL.
  StopFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}

  bool stop_requested() const { return signal_ ? signal_->stop_requested() : flag_->load(); }
  void request_stop() const {
    if (signal_) {
      signal_->request_stop();
    } else {
      flag_->store(true);
    }
  }
  // wait_fd is readable once a stop was requested, or -1 when this stop cannot wake a poll().
  int wait_fd() const { return signal_ ? signal_->wait_fd() : -1; }

  // The shared flag's own words, so `stop->load()` and `stop->store(true)` read and set either
  // kind; storing false changes nothing, as a stop cannot be taken back.
  const StopFlag* operator->() const { return this; }
  bool load() const { return stop_requested(); }
  void store(bool stop) const {
    if (stop) {
      request_stop();
    }
  }

 private:
  std::shared_ptr<StopSignal> signal_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kovra
