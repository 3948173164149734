/*
 * Opens local and loopback sockets, reads them until the peer stops, and runs a small threaded
 * server. A receive time-out turns a silent peer into a failed receive, which the read helpers
 * report as short data or a stream still open. The service polls a non-blocking listener from one
 * accept thread and gives each connection a thread of its own. Its destructor ends the accept
 * thread before it touches the worker list. The descriptor helpers change a limit of the whole
 * process, so other threads feel it too.
 */
#include "support/loopback.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <thread>

namespace kovra::test {
namespace {

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) {
    set_recv_timeout(fd, timeout);
    set_send_timeout(fd, timeout);
  }
}

// first_source_port is the start of the system's range of source ports.
uint16_t first_source_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // An unreadable file or a value outside 2 to 65535 gives 32768. The lower bound of 2 leaves
  // closed_port at least port 1 to try.
  return range >> low && low > 1 && low <= 65535 ? static_cast<uint16_t>(low) : 32768;
}

}  // namespace

SocketPair::SocketPair(std::chrono::milliseconds timeout) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  a.reset(fds[0]);
  b.reset(fds[1]);
  for (const int fd : fds) {
    set_timeouts(fd, timeout);
  }
}

uint16_t port_of(int fd) {
  const auto address = local_address(fd);
  return address ? address->port() : 0;
}

UniqueFd connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  auto address = SocketAddress::from_ip_literal("127.0.0.1", port);
  // The two seconds bound the connect alone; `timeout` governs the receives and sends that follow.
  auto fd = connect_with_timeout(*address, std::chrono::seconds(2));
  if (!fd) {
    return UniqueFd();
  }
  set_timeouts(fd->get(), timeout);
  return std::move(*fd);
}

bool send_text(int fd, std::string_view s) { return write_all(fd, as_bytes(s)).ok(); }

std::string read_n(int fd, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    // Asks for no more than is missing, so later bytes stay in the socket for the next read: with
    // n = 5000 and a full first receive of 4096, the second asks for 904.
    auto got = recv_some(fd, std::span<uint8_t>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got || *got == 0) {
      break;
    }
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
  }
  return out;
}

std::string read_to_end(int fd) { return read_n(fd, SIZE_MAX); }

// Takes one byte when data is waiting, so it returns false then and that byte is gone. A time-out
// also gives false, while an error other than WouldBlock counts as closed.
bool closed_by_peer(int fd) {
  uint8_t b;
  auto got = recv_some(fd, std::span<uint8_t>(&b, 1));
  return (got && *got == 0) || (!got && got.error().kind != IoErrorKind::WouldBlock);
}

std::string peer_end_name(PeerEnd e) {
  switch (e) {
    case PeerEnd::Orderly:
      return "end of stream";
    case PeerEnd::Reset:
      return "reset";
    case PeerEnd::StillOpen:
      return "still open at the time-out";
    case PeerEnd::OtherError:
      return "other error";
  }
  return "?";
}

ReadAll read_all(int fd) {
  ReadAll out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = recv_some(fd, buf);
    if (got && *got == 0) {
      out.end = PeerEnd::Orderly;
      return out;
    }
    if (!got) {
      const IoError& e = got.error();
      out.end = e.os_code == ECONNRESET             ? PeerEnd::Reset
                : e.kind == IoErrorKind::WouldBlock ? PeerEnd::StillOpen
                                                    : PeerEnd::OtherError;
      return out;
    }
    out.bytes.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
  }
}

uint16_t closed_port() {
  // Without the right to bind low ports the first tries fail at once and the first free port
  // above them serves.
  const uint16_t end = first_source_port();
  for (uint16_t port = 1; port < end; ++port) {
    if (bind_loopback(port)) {
      return port;  // free, and released again here
    }
  }
  std::fprintf(stderr, "no free loopback port below %u\n", end);
  std::abort();
}

LoopbackService::LoopbackService(std::function<void(UniqueFd)> serve, ServiceOptions options)
    : serve_(std::move(serve)) {
  auto l = bind_listener(*SocketAddress::from_ip_literal(options.ip, 0));
  if (!l) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", options.ip, l.error().display_text().c_str());
    std::abort();
  }
  listener_ = std::move(*l);
  port_ = port_of(listener_.get());
  // Accept must return when nobody is connecting, or the loop could not look at stop_ again.
  set_nonblocking(listener_.get(), true);
  accept_thread_ = JoinableThread([this, options] {
    while (!stop_.load()) {
      auto a = accept_connection(listener_.get());
      if (!a) {
        wait_readable(listener_.get(), std::chrono::milliseconds(5));
        continue;
      }
      // Handlers rely on blocking calls; receive and send time-outs have no effect on a
      // non-blocking socket.
      set_nonblocking(a->fd.get(), false);
      set_timeouts(a->fd.get(), options.timeout);
      accepted_ += 1;
      // A shared pointer keeps the lambdas copyable although the descriptor has one owner; the
      // handler moves it out and closes it when done.
      auto fd = std::make_shared<UniqueFd>(std::move(a->fd));
      if (options.detached) {
        // Captures a copy of the handler and not `this`, because the thread may still run after
        // the service is gone.
        spawn_detached([serve = serve_, fd] { serve(std::move(*fd)); });
      } else {
        workers_.emplace_back([this, fd] { serve_(std::move(*fd)); });
      }
    }
  });
}

LoopbackService::~LoopbackService() {
  stop_ = true;
  // The accept thread appends to workers_, so it has to end before the list is cleared.
  accept_thread_.join();
  workers_.clear();
}

std::string LoopbackService::address() const { return "127.0.0.1:" + std::to_string(port_); }

void echo_connection(UniqueFd fd) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = recv_some(fd.get(), buf);
    if (!n || *n == 0 || !write_all(fd.get(), std::span<const uint8_t>(buf.data(), *n))) {
      return;
    }
  }
}

NoFreeDescriptors::NoFreeDescriptors() {
  getrlimit(RLIMIT_NOFILE, &saved_);
  const int lowest_free = ::fcntl(0, F_DUPFD, 0);
  ::close(lowest_free);
  rlimit tight = saved_;
  // The limit is one more than the highest number allowed: with 0 to 6 open, the lowest free is 7,
  // and a limit of 7 refuses 7 and up. Only the soft limit drops, so the destructor can raise it
  // again without privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  setrlimit(RLIMIT_NOFILE, &tight);
}

NoFreeDescriptors::~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

UniqueFd connect_while_out_of_descriptors(uint16_t port, std::chrono::milliseconds hold) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_recv_timeout(fd.get(), SOCKET_TIMEOUT);
  auto address = SocketAddress::from_ip_literal("127.0.0.1", port);
  // Comes after the socket is made, since that needs a free descriptor and connect does not. The
  // kernel completes the connection from the listen queue, before any accept.
  NoFreeDescriptors limit;
  if (::connect(fd.get(), address->get(), address->len) != 0) {
    return UniqueFd();
  }
  std::this_thread::sleep_for(hold);
  return fd;
}

}  // namespace kovra::test
