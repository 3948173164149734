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
#include "kovra/transport/base/text.hpp"
#include "kovra/transport/base/unique_fd.hpp"

namespace kovra {

// StopFlag ends an accept loop (the local proxy's or the tunnel server's) once its owner sets it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
// How long an idle accept loop waits for its listener before it looks at the stop flag again.
inline constexpr std::chrono::milliseconds ACCEPT_POLL_INTERVAL{5};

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

// accept_next is one round of an accept loop on a non-blocking listener: it returns the next
// connection, nothing when none came within about ACCEPT_POLL_INTERVAL (the caller looks at its
// stop flag and comes back), or the error that ends the loop. Would-block waits on the listener,
// so a connection that arrives meanwhile is taken at once; a transient failure sleeps instead,
// since a connection still queued keeps the listener readable. When nothing is pending,
// `idle_work` (if given) runs first; when it reports that it did something, the round returns
// without waiting, so a connection that came meanwhile waits for one piece of work at most.
IoResult<std::optional<Accepted>> accept_next(int listener, const std::function<bool()>& idle_work = {});

// wait_readable waits up to `limit` for `fd` to become readable (or to report an error); it
// returns whether it did. An interrupted wait counts as not ready.
bool wait_readable(int fd, std::chrono::milliseconds limit);

// local_address and peer_address read a socket's own and its peer's address.
std::optional<SocketAddress> local_address(int fd);
std::optional<SocketAddress> peer_address(int fd);

// shutdown_socket shuts one or both directions down; errors are ignored.
void shutdown_socket(int fd, int how);

}  // namespace kovra
