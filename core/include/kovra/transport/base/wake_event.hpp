#pragma once
// WakeEvent lets one thread wake another that sleeps in poll(): notify() makes wait_fd() readable
// until clear() takes the notifications back. It is an eventfd, so waking costs no thread of its
// own and no timer.

#include "kovra/transport/base/unique_fd.hpp"

namespace kovra {

class WakeEvent {
 public:
  // The descriptor is close-on-exec and non-blocking. When none can be had (the process is out
  // of descriptors) wait_fd() is -1, and sleepers must look again on a timer of their own.
  WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // notify makes wait_fd() readable; any thread may call it, any number of times.
  void notify() const;
  // clear takes back every notification so far; it never blocks.
  void clear() const;
  int wait_fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace kovra
