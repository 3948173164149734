#include "kovra/transport/base/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kovra {

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string SocketAddress::to_text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port());
  }
  return "";
}

std::optional<SocketAddress> SocketAddress::from_ip_literal(std::string_view host, uint16_t port) {
  // inet_pton needs a terminated string; a literal never holds a NUL, so one inside is refused.
  if (host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string text(host);
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  out = SocketAddress{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<SocketAddress>> resolve_host(std::string_view host, uint16_t port) {
  if (auto literal = SocketAddress::from_ip_literal(host, port)) {
    return std::vector<SocketAddress>{*literal};
  }
  // The resolver takes a C string: a name with a NUL inside cannot be looked up as written.
  if (host.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0) {
    return std::nullopt;
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

std::optional<std::vector<SocketAddress>> resolve_host_port(std::string_view text) {
  // "[v6]:port" and "a.b.c.d:port" are socket addresses as written.
  if (text.size() > 2 && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close != std::string_view::npos) {
      const auto port = parse_port(text.substr(close + 2));
      const std::string_view host = text.substr(1, close - 1);
      if (port && host.find(':') != std::string_view::npos) {
        if (auto literal = SocketAddress::from_ip_literal(host, *port)) {
          return std::vector<SocketAddress>{*literal};
        }
      }
    }
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) {
    return std::nullopt;
  }
  return resolve_host(text.substr(0, colon), *port);
}

IoResult<UniqueFd> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd.valid()) {
    return Err{IoError::from_errno(errno)};
  }
  if (::connect(fd.get(), address.get(), address.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return Err{IoError::from_errno(errno)};
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Err{IoError::timed_out("connection timed out")};
      }
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) {
        break;
      }
      if (rc < 0 && errno != EINTR) {
        return Err{IoError::from_errno(errno)};
      }
    }
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) {
      return Err{IoError::from_errno(errno)};
    }
    if (error != 0) {
      return Err{IoError::from_errno(error)};
    }
  }
  if (!set_nonblocking(fd.get(), false)) {
    return Err{IoError::from_errno(errno)};
  }
  return fd;
}

IoResult<UniqueFd> bind_listener(const SocketAddress& address) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) {
    return Err{IoError::from_errno(errno)};
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), address.get(), address.len) != 0 || ::listen(fd.get(), 1024) != 0) {
    return Err{IoError::from_errno(errno)};
  }
  return fd;
}

IoResult<UniqueFd> bind_loopback(uint16_t port) {
  return bind_listener(*SocketAddress::from_ip_literal("127.0.0.1", port));
}

namespace {

// accept_once is accept4 retried over interrupted calls: the new descriptor, or -1 with errno set.
int accept_once(int listener, SocketAddress& peer) {
  for (;;) {
    peer.len = sizeof peer.storage;
    const int fd = ::accept4(listener, peer.get(), &peer.len, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) {
      return fd;
    }
  }
}

}  // namespace

IoResult<Accepted> accept_connection(int listener) {
  Accepted out;
  const int fd = accept_once(listener, out.peer);
  if (fd < 0) {
    return Err{IoError::from_errno(errno)};
  }
  out.fd.reset(fd);
  return out;
}

bool is_transient_accept_error(const IoError& error) {
  switch (error.os_code) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
      return true;
    default:
      return false;
  }
}

namespace {

// sleep_until_wanted waits for the listener, the stop and the idle work's wake-up together, with
// no time limit unless the stop cannot wake the wait.
void sleep_until_wanted(int listener, const StopFlag& stop, const WakeEvent* wanted) {
  pollfd fds[3] = {{listener, POLLIN, 0}, {stop->wait_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
  if (wanted != nullptr) {
    fds[2].fd = wanted->wait_fd();
  }
  const int timeout = stop->wait_fd() >= 0 ? -1 : static_cast<int>(STOP_POLL_INTERVAL.count());
  // An interrupted wait ends the round like any other wake-up.
  if (::poll(fds, 3, timeout) > 0 && fds[2].revents != 0) {
    wanted->clear();
  }
}

}  // namespace

IoResult<std::optional<Accepted>> accept_next(int listener, const StopFlag& stop, const IdleWork& idle) {
  Accepted out;
  const int fd = accept_once(listener, out.peer);
  if (fd >= 0) {
    out.fd.reset(fd);
    return std::optional<Accepted>(std::move(out));
  }
  // Nothing pending is the loop's usual state: it builds no error and no message.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    if (!idle.step || !idle.step()) {
      sleep_until_wanted(listener, stop, idle.wanted);
    }
    return std::optional<Accepted>();
  }
  IoError error = IoError::from_errno(errno);
  if (is_transient_accept_error(error)) {
    // The stop still ends the wait early.
    pollfd p{stop->wait_fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(ACCEPT_RETRY_INTERVAL.count()));
    return std::optional<Accepted>();
  }
  return Err{std::move(error)};
}

IoStatus accept_until_stopped(int listener, const StopFlag& stop, const IdleWork& idle,
                              const std::function<void(Accepted)>& serve) {
  while (!stop->stop_requested()) {
    auto accepted = accept_next(listener, stop, idle);
    if (!accepted) {
      return Err{accepted.error()};
    }
    if (accepted->has_value()) {
      serve(std::move(**accepted));
    }
  }
  return OK;
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::optional<SocketAddress> local_address(int fd) {
  SocketAddress a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, a.get(), &a.len) != 0) {
    return std::nullopt;
  }
  return a;
}

std::optional<SocketAddress> peer_address(int fd) {
  SocketAddress a;
  a.len = sizeof a.storage;
  if (::getpeername(fd, a.get(), &a.len) != 0) {
    return std::nullopt;
  }
  return a;
}

void shutdown_socket(int fd, int how) { ::shutdown(fd, how); }

}  // namespace kovra
