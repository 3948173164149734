#pragma once
// Sockets for the networking tests: socket pairs, plain TCP clients and tiny local services on
// 127.0.0.1, whole reads that say how a stream ended, and a process with no descriptor free.
// Every socket made here has a receive and a send time-out unless it is asked for none, so a peer
// that never answers fails its test instead of hanging it.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "support/hex.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"

namespace kovra::test {

// How long a test socket waits for its peer.
inline constexpr std::chrono::milliseconds SOCKET_TIMEOUT = std::chrono::seconds(5);
// For sockets that must wait as long as their peer takes: a fuzzer's, whose driver reports a hang
// itself, and a benchmark's idle streams.
inline constexpr std::chrono::milliseconds NO_TIMEOUT{0};

// SocketPair is two joined local stream sockets, each with `timeout` on its receives and sends
// (zero: none). A pair that cannot be made ends the program with a message.
struct SocketPair {
  explicit SocketPair(std::chrono::milliseconds timeout = SOCKET_TIMEOUT);
  UniqueFd a;
  UniqueFd b;
};

// port_of is the local port of a socket (0 when it has none).
uint16_t port_of(int fd);

// connect_loopback opens a client socket to 127.0.0.1:port with `timeout` on its receives and
// sends; it is empty when the connection was refused or not made within two seconds.
UniqueFd connect_loopback(uint16_t port, std::chrono::milliseconds timeout = SOCKET_TIMEOUT);

// send_text sends the whole of `s` and says whether it all went.
bool send_text(int fd, std::string_view s);

// read_n reads exactly n bytes, or returns what came before the stream ended or timed out.
std::string read_n(int fd, size_t n);

// read_to_end reads until the peer closes (or the receive time-out passes).
std::string read_to_end(int fd);

// closed_by_peer is true when the next read meets the end of the stream or a reset.
bool closed_by_peer(int fd);

// PeerEnd is how the far side ended a stream, as its reader meets it.
enum class PeerEnd { Orderly, Reset, StillOpen, OtherError };

std::string peer_end_name(PeerEnd e);

struct ReadAll {
  std::string bytes;
  PeerEnd end = PeerEnd::OtherError;
};

// read_all reads until the stream ends (or the receive time-out passes) and says how it ended.
ReadAll read_all(int fd);

// closed_port is a loopback port with nothing listening (bound once and released). It lies below
// the range the system hands out as source ports: a connect to an unbound port of that range can
// be given the same port as its source and connect to itself, so the closed peer would answer.
uint16_t closed_port();

struct ServiceOptions {
  const char* ip = "127.0.0.1";
  // Each accepted socket's receive and send time-out (zero: none).
  std::chrono::milliseconds timeout = SOCKET_TIMEOUT;
  // Detached connections run on counted detached threads (wait_for_detached sees them end) and
  // may outlive the service; otherwise the service's end waits for each of them.
  bool detached = false;
};

// LoopbackService runs `serve` for each connection accepted on its own listener, one thread
// per connection, until it is destroyed.
class LoopbackService {
 public:
  explicit LoopbackService(std::function<void(UniqueFd)> serve, ServiceOptions options = {});
  LoopbackService(std::function<void(UniqueFd)> serve, const char* ip)
      : LoopbackService(std::move(serve), ServiceOptions{.ip = ip}) {}
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;
  ~LoopbackService();
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_.load(); }
  std::string address() const;

 private:
  std::function<void(UniqueFd)> serve_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<JoinableThread> workers_;  // touched by the accept thread only, until it ends
  JoinableThread accept_thread_;
};

// echo_connection sends back everything it receives until the stream ends or fails.
void echo_connection(UniqueFd fd);

// NoFreeDescriptors lowers the process's descriptor limit to the lowest free number while it
// lives, so no new descriptor can be made (accept fails with EMFILE) and every open one stays.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors();

 private:
  rlimit saved_{};
};

// connect_while_out_of_descriptors opens a client to 127.0.0.1:port and connects it while no
// descriptor is free, so the listener's next accept meets EMFILE; the client is returned.
UniqueFd connect_while_out_of_descriptors(uint16_t port, std::chrono::milliseconds hold);

}  // namespace kovra::test
