#pragma once
// Clock gives the monotonic and wall readings. Code that keeps time takes a Clock, so tests
// move a ManualClock instead of sleeping.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kovra {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall() const = 0;
  // unix_seconds is the wall clock in whole seconds since 1970, or 0 before 1970.
  uint64_t unix_seconds() const;
};

// system_clock is the process's real clock.
const Clock& system_clock();

// ManualClock reads whatever the test set; it is safe to share between threads.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonoTime now() const override;
  WallTime wall() const override;
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);

 private:
  mutable std::mutex mutex_;
  MonoTime mono_;  // Guarded by mutex_.
  WallTime wall_;  // Guarded by mutex_.
};

// seconds_between is (later - earlier) in seconds as a double, or 0 when later is earlier.
double seconds_between(MonoTime earlier, MonoTime later);

}  // namespace kovra
