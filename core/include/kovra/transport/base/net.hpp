#pragma once
// TCP plumbing shared by the client, the local proxy and the tunnel server: name resolution,
// connecting with a time limit, loopback listeners and non-blocking accepts. Whole reads and
// writes stay in kovra/transport/base/socket_io.hpp.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/stop_signal.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/transport/base/wake_event.hpp"

namespace kovra {

// How long an accept loop waits before it tries again after a failure that concerns one
// connection or a passing shortage.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_INTERVAL{5};

// SocketAddress is one IPv4 or IPv6 socket address (address and port).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // to_text is "a.b.c.d:port" or "[v6]:port".
  std::string to_text() const;

  // from_ip_literal reads a dotted IPv4 literal or an unbracketed IPv6 literal with a port.
  static std::optional<SocketAddress> from_ip_literal(std::string_view host, uint16_t port);
};

// resolve_host gives the addresses of `host` with `port`: an IPv4 literal or an unbracketed
// IPv6 literal is the one address itself; any other text goes to the system resolver for TCP,
// whose order is kept. A failed look-up gives nothing; a look-up may also give an empty list.
std::optional<std::vector<SocketAddress>> resolve_host(std::string_view host, uint16_t port);

// resolve_host_port reads "a.b.c.d:port", "[v6]:port" or "name:port" (split at the last ':')
// and resolves it as resolve_host does. A text without a port, a port that is not a number up
// to 65535 or a failed look-up gives nothing.
std::optional<std::vector<SocketAddress>> resolve_host_port(std::string_view text);

// connect_with_timeout opens a close-on-exec TCP socket and connects it within `limit`. The
// socket is returned in blocking mode; the error of a refused or timed-out attempt otherwise.
IoResult<UniqueFd> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds limit);

// bind_listener binds a close-on-exec TCP listener (SO_REUSEADDR) to `address` and listens.
IoResult<UniqueFd> bind_listener(const SocketAddress& address);

// bind_loopback binds a TCP listener to 127.0.0.1:`port`; port 0 lets the system choose.
IoResult<UniqueFd> bind_loopback(uint16_t port = 0);

// Accepted is one connection taken from a listener, with its peer's address.
struct Accepted {
  UniqueFd fd;
  SocketAddress peer;
};

// accept_connection takes one pending connection (close-on-exec). On a non-blocking listener
// with nothing pending the error kind is WouldBlock.
IoResult<Accepted> accept_connection(int listener);

// is_transient_accept_error is true for an accept failure that concerns one connection or a
// passing shortage (an aborted connection, a network error already pending on it, no free
// descriptor or buffer): the listener itself is sound and accepting again later can succeed.
bool is_transient_accept_error(const IoError& error);

// IdleWork is what an accept loop does while no connection waits: `step` does one piece and
// reports whether it did anything; `wanted`, when given, is notified when there is work again.
struct IdleWork {
  std::function<bool()> step;
  const WakeEvent* wanted = nullptr;
};

// accept_next is one round of an accept loop on a non-blocking listener: it returns the next
// connection, nothing when the round ended without one (the caller looks at `stop` and comes
// back), or the error that ends the loop. With nothing pending, one piece of idle work runs and
// the round returns; when there was none to do, the round sleeps until a connection arrives,
// `stop` is requested or idle work is wanted, so an idle loop does not wake on a timer (a stop
// that cannot wake it is looked at every STOP_POLL_INTERVAL). A transient failure waits
// ACCEPT_RETRY_INTERVAL instead, since a connection still queued keeps the listener readable.
IoResult<std::optional<Accepted>> accept_next(int listener, const StopFlag& stop, const IdleWork& idle = {});

// accept_until_stopped runs accept_next rounds and hands every connection to `serve`, until
// `stop` is requested (success) or accepting fails (that error).
IoStatus accept_until_stopped(int listener, const StopFlag& stop, const IdleWork& idle,
                              const std::function<void(Accepted)>& serve);

// wait_readable waits up to `limit` for `fd` to become readable (or to report an error); it
// returns whether it did. An interrupted wait counts as not ready.
bool wait_readable(int fd, std::chrono::milliseconds limit);

// local_address and peer_address read a socket's own and its peer's address.
std::optional<SocketAddress> local_address(int fd);
std::optional<SocketAddress> peer_address(int fd);

// shutdown_socket shuts one or both directions down; errors are ignored.
void shutdown_socket(int fd, int how);

}  // namespace kovra
