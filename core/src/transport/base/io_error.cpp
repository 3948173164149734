/*
 * Sorts an errno value into a portable kind, keeping the code and its text alongside.
 */
#include "kovra/transport/base/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace kovra {

IoError IoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
      kind = IoErrorKind::WouldBlock;
      break;
    case ETIMEDOUT:
      kind = IoErrorKind::TimedOut;
      break;
    case ECONNREFUSED:
      kind = IoErrorKind::ConnectionRefused;
      break;
    case EINTR:
      kind = IoErrorKind::Interrupted;
      break;
    default:
      break;
  }
  return IoError{kind, code, std::strerror(code)};
}

}  // namespace kovra
