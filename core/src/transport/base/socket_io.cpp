#include "kovra/transport/base/socket_io.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace kovra {

IoStatus read_exact(int fd, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return Err{IoError::unexpected_eof()};
    } else if (errno != EINTR) {
      return Err{IoError::from_errno(errno)};
    }
  }
  return OK;
}

namespace {

IoStatus send_all(int fd, std::span<const uint8_t> data, int flags) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | flags);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return Err{IoError::write_zero()};
    } else if (errno != EINTR) {
      return Err{IoError::from_errno(errno)};
    }
  }
  return OK;
}

}  // namespace

IoStatus write_all(int fd, std::span<const uint8_t> data) { return send_all(fd, data, 0); }

IoStatus write_all_more(int fd, std::span<const uint8_t> data) { return send_all(fd, data, MSG_MORE); }

IoResult<size_t> recv_some(int fd, std::span<uint8_t> out) {
  ssize_t n = ::recv(fd, out.data(), out.size(), 0);
  if (n < 0) {
    return Err{IoError::from_errno(errno)};
  }
  return static_cast<size_t>(n);
}

bool set_nodelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

namespace {

bool set_timeout(int fd, int option, std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

bool set_recv_timeout(int fd, std::chrono::microseconds timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }
bool set_send_timeout(int fd, std::chrono::microseconds timeout) { return set_timeout(fd, SO_SNDTIMEO, timeout); }

bool set_nonblocking(int fd, bool on) {
  int value = on ? 1 : 0;
  return ::ioctl(fd, FIONBIO, &value) == 0;
}

IoResult<UniqueFd> dup_cloexec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    return Err{IoError::from_errno(errno)};
  }
  return UniqueFd(copy);
}

}  // namespace kovra
