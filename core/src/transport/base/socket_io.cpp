#include "kovra/transport/base/socket_io.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace kovra {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::microseconds;

bool set_timeout(int fd, int option, microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// socket_timeout reads the time-out that `option` (SO_RCVTIMEO or SO_SNDTIMEO) gives each call
// on `fd`; zero when there is none.
microseconds socket_timeout(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) {
    return microseconds(0);
  }
  return microseconds(static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec);
}

// retrying makes `call` (one receive or send, -1 with errno on failure) again while a signal
// interrupts it. The kernel does not restart a call that carries a socket time-out, and it
// interrupts such a call when the process is stopped and continued; made again with the
// socket's whole time-out, a call interrupted often enough would wait for ever. So each new try
// waits only for what is left of the time-out of the first, and when nothing is left the call
// fails as a time-out would. The socket's own time-out is put back afterwards.
template <class Call>
ssize_t retrying(int fd, int option, Call call) {
  const Steady::time_point start = Steady::now();
  ssize_t n = call();
  if (n >= 0 || errno != EINTR) {
    return n;
  }
  const microseconds limit = socket_timeout(fd, option);
  for (;;) {
    if (limit.count() > 0) {
      const auto left = limit - std::chrono::duration_cast<microseconds>(Steady::now() - start);
      if (left.count() <= 0) {
        set_timeout(fd, option, limit);
        errno = EAGAIN;
        return -1;
      }
      set_timeout(fd, option, left);
    }
    n = call();
    if (n >= 0 || errno != EINTR) {
      break;
    }
  }
  const int saved = errno;
  if (limit.count() > 0) {
    set_timeout(fd, option, limit);
  }
  errno = saved;
  return n;
}

ssize_t recv_once(int fd, std::span<uint8_t> out) {
  return retrying(fd, SO_RCVTIMEO, [&] { return ::recv(fd, out.data(), out.size(), 0); });
}

IoStatus send_all(int fd, std::span<const uint8_t> data, int flags) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = retrying(
        fd, SO_SNDTIMEO, [&] { return ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | flags); });
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return Err{IoError::write_zero()};
    } else {
      return Err{IoError::from_errno(errno)};
    }
  }
  return OK;
}

}  // namespace

IoStatus read_exact(int fd, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = recv_once(fd, out.subspan(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return Err{IoError::unexpected_eof()};
    } else {
      return Err{IoError::from_errno(errno)};
    }
  }
  return OK;
}

IoStatus write_all(int fd, std::span<const uint8_t> data) { return send_all(fd, data, 0); }

IoStatus write_all_more(int fd, std::span<const uint8_t> data) { return send_all(fd, data, MSG_MORE); }

IoStatus write_all_pieces(int fd, std::span<iovec> pieces) {
  // Empty pieces cost nothing; skipping them also keeps a finished list from looking unsent.
  auto skip_empty = [&pieces] {
    while (!pieces.empty() && pieces.front().iov_len == 0) {
      pieces = pieces.subspan(1);
    }
  };
  skip_empty();
  while (!pieces.empty()) {
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = std::min<size_t>(pieces.size(), IOV_MAX);
    const ssize_t n = retrying(fd, SO_SNDTIMEO, [&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
    if (n == 0) {
      return Err{IoError::write_zero()};
    }
    if (n < 0) {
      return Err{IoError::from_errno(errno)};
    }
    // A partial send leaves the first unsent piece cut at its front.
    for (auto sent = static_cast<size_t>(n); sent > 0;) {
      iovec& piece = pieces.front();
      const size_t used = std::min(sent, piece.iov_len);
      piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + used;
      piece.iov_len -= used;
      sent -= used;
      if (piece.iov_len == 0) {
        pieces = pieces.subspan(1);
      }
    }
    skip_empty();
  }
  return OK;
}

IoResult<size_t> recv_some(int fd, std::span<uint8_t> out) {
  const ssize_t n = recv_once(fd, out);
  if (n < 0) {
    return Err{IoError::from_errno(errno)};
  }
  return static_cast<size_t>(n);
}

IoResult<size_t> recv_scattered(int fd, std::span<const iovec> areas) {
  msghdr message{};
  // recvmsg does not write through msg_iov; the cast only meets its signature.
  message.msg_iov = const_cast<iovec*>(areas.data());
  message.msg_iovlen = std::min<size_t>(areas.size(), IOV_MAX);
  const ssize_t n = retrying(fd, SO_RCVTIMEO, [&] { return ::recvmsg(fd, &message, 0); });
  if (n < 0) {
    return Err{IoError::from_errno(errno)};
  }
  return static_cast<size_t>(n);
}

bool wait_sent(int fd, std::chrono::milliseconds limit) {
  // The kernel has no wake-up for an emptied send queue, so the wait looks again at growing
  // intervals: a peer that reads at once is seen within a millisecond, a slow one costs few looks.
  const Steady::time_point end = Steady::now() + limit;
  auto pause = std::chrono::microseconds(250);
  for (;;) {
    int unacknowledged = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) {
      return true;
    }
    // A connection reset meanwhile keeps its count but will never take the bytes.
    tcp_info info{};
    socklen_t info_len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 && info.tcpi_state == TCP_CLOSE) {
      return true;
    }
    const Steady::time_point now = Steady::now();
    if (now >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Steady::duration>(pause, end - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

bool set_nodelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool set_recv_timeout(int fd, microseconds timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }
bool set_send_timeout(int fd, microseconds timeout) { return set_timeout(fd, SO_SNDTIMEO, timeout); }

bool set_nonblocking(int fd, bool on) {
  int value = on ? 1 : 0;
  return ::ioctl(fd, FIONBIO, &value) == 0;
}

bool set_reset_on_close(int fd) {
  const linger abort{1, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) == 0;
}

IoResult<UniqueFd> dup_cloexec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    return Err{IoError::from_errno(errno)};
  }
  return UniqueFd(copy);
}

}  // namespace kovra
