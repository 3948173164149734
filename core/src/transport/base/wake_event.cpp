#include "kovra/transport/base/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kovra {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::notify() const {
  if (!fd_.valid()) {
    return;
  }
  const uint64_t one = 1;
  // A full counter (EAGAIN) is readable already; an interrupted write is simply made again.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::clear() const {
  if (!fd_.valid()) {
    return;
  }
  uint64_t count = 0;
  while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace kovra
