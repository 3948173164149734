#include "kovra/transport/base/clock.hpp"

namespace kovra {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

uint64_t Clock::unix_seconds() const {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<uint64_t>(since);
}

// The real clock is never destroyed: detached connection threads may still read it while the
// process runs its exit-time destructors.
const Clock& system_clock() {
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

// A manual clock starts at a fixed, arbitrary instant far from zero so that subtracting a
// few minutes never leaves the representable range.
ManualClock::ManualClock()
    : mono_(MonoTime(std::chrono::hours(1000))), wall_(WallTime(std::chrono::seconds(1'700'000'000))) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

WallTime ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

double seconds_between(MonoTime earlier, MonoTime later) {
  if (later <= earlier) {
    return 0.0;
  }
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace kovra
