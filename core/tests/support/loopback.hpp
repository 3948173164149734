#pragma once
// Loopback helpers for the networking tests: plain TCP clients and tiny local services, the
// descriptor count and the wait for detached threads. Everything stays on 127.0.0.1.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "hex.hpp"

namespace kovra::test {

inline size_t open_fd_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) {
      ++n;
    }
    closedir(d);
  }
  return n;
}

// wait_until polls `done` for up to `limit`; it returns whether it became true.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool wait_for_detached(size_t baseline, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return wait_until([baseline] { return live_detached_threads() <= baseline; }, limit);
}

inline uint16_t port_of(int fd) { return local_address(fd)->port(); }

// connect_loopback opens a client socket to 127.0.0.1:port with a receive time-out, so a
// broken test fails instead of hanging.
inline UniqueFd connect_loopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto address = SocketAddress::from_ip_literal("127.0.0.1", port);
  auto fd = connect_with_timeout(*address, std::chrono::seconds(2));
  if (!fd) {
    return UniqueFd();
  }
  set_recv_timeout(fd->get(), timeout);
  set_send_timeout(fd->get(), timeout);
  return std::move(*fd);
}

inline bool send_text(int fd, std::string_view s) { return write_all(fd, as_bytes(s)).ok(); }

// read_n reads exactly n bytes, or returns what came before the stream ended or timed out.
inline std::string read_n(int fd, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    auto got = recv_some(fd, std::span<uint8_t>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got || *got == 0) {
      break;
    }
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
  }
  return out;
}

// read_to_end reads until the peer closes (or the receive time-out passes).
inline std::string read_to_end(int fd) { return read_n(fd, SIZE_MAX); }

// closed_by_peer is true when the next read meets the end of the stream or a reset.
inline bool closed_by_peer(int fd) {
  uint8_t b;
  auto got = recv_some(fd, std::span<uint8_t>(&b, 1));
  return (got && *got == 0) || (!got && got.error().kind != IoErrorKind::WouldBlock);
}

// PeerEnd is how the far side ended a stream, as its reader meets it.
enum class PeerEnd { Orderly, Reset, StillOpen, OtherError };

inline std::string peer_end_name(PeerEnd e) {
  switch (e) {
    case PeerEnd::Orderly: return "end of stream";
    case PeerEnd::Reset: return "reset";
    case PeerEnd::StillOpen: return "still open at the time-out";
    case PeerEnd::OtherError: return "other error";
  }
  return "?";
}

struct ReadAll {
  std::string bytes;
  PeerEnd end = PeerEnd::OtherError;
};

// read_all reads until the stream ends (or the receive time-out passes) and says how it ended.
inline ReadAll read_all(int fd) {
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
      out.end = e.os_code == ECONNRESET ? PeerEnd::Reset
                : e.kind == IoErrorKind::WouldBlock ? PeerEnd::StillOpen
                                                    : PeerEnd::OtherError;
      return out;
    }
    out.bytes.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
  }
}

// LoopbackService runs `serve` for each connection accepted on its own listener, one thread
// per connection, until it is destroyed.
class LoopbackService {
 public:
  explicit LoopbackService(std::function<void(UniqueFd)> serve, const char* ip = "127.0.0.1")
      : serve_(std::move(serve)) {
    auto l = bind_listener(*SocketAddress::from_ip_literal(ip, 0));
    listener_ = std::move(*l);
    port_ = port_of(listener_.get());
    set_nonblocking(listener_.get(), true);
    accept_thread_ = JoinableThread([this] {
      while (!stop_.load()) {
        auto a = accept_connection(listener_.get());
        if (!a) {
          wait_readable(listener_.get(), std::chrono::milliseconds(5));
          continue;
        }
        set_nonblocking(a->fd.get(), false);
        // A service never waits on its peer for long, so a stuck test fails instead of hanging.
        set_recv_timeout(a->fd.get(), std::chrono::seconds(5));
        set_send_timeout(a->fd.get(), std::chrono::seconds(5));
        accepted_ += 1;
        auto fd = std::make_shared<UniqueFd>(std::move(a->fd));
        workers_.emplace_back([this, fd] { serve_(std::move(*fd)); });
      }
    });
  }
  ~LoopbackService() {
    stop_ = true;
    accept_thread_.join();
    workers_.clear();
  }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_.load(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(UniqueFd)> serve_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<JoinableThread> workers_;  // touched by the accept thread only, until it ends
  JoinableThread accept_thread_;
};

// echo_connection sends back everything it receives.
inline void echo_connection(UniqueFd fd) {
  set_recv_timeout(fd.get(), std::chrono::seconds(5));
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = recv_some(fd.get(), buf);
    if (!n || *n == 0 || !write_all(fd.get(), std::span<const uint8_t>(buf.data(), *n))) {
      return;
    }
  }
}

// closed_port is a loopback port with nothing listening (bound once and released).
inline uint16_t closed_port() {
  auto l = bind_loopback();
  return port_of(l->get());
}

// Sanitizer runtimes open descriptors of their own while checking (memory probes, the
// symbolizer), so a test that leaves none free only runs in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZER_RUNTIME = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZER_RUNTIME = true;
#else
inline constexpr bool SANITIZER_RUNTIME = false;
#endif
#else
inline constexpr bool SANITIZER_RUNTIME = false;
#endif

// NoFreeDescriptors lowers the process's descriptor limit to the lowest free number while it
// lives, so no new descriptor can be made (accept fails with EMFILE) and every open one stays.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::fcntl(0, F_DUPFD, 0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// connect_while_out_of_descriptors opens a client to 127.0.0.1:port and connects it while no
// descriptor is free, so the listener's next accept meets EMFILE; the client is returned.
inline UniqueFd connect_while_out_of_descriptors(uint16_t port, std::chrono::milliseconds hold) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_recv_timeout(fd.get(), std::chrono::seconds(5));
  auto address = SocketAddress::from_ip_literal("127.0.0.1", port);
  NoFreeDescriptors limit;
  if (::connect(fd.get(), address->get(), address->len) != 0) {
    return UniqueFd();
  }
  std::this_thread::sleep_for(hold);
  return fd;
}

}  // namespace kovra::test
