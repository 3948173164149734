// The raw socket work of a server connection: the deadline-bound handshake read and the
// fallback relay's splice.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/server/server_connection.hpp"

namespace kovra {
namespace {

// copy_stream moves bytes from `source` to `destination` until end of stream or any error.
void copy_stream(int source, int destination) {
  std::array<uint8_t, FALLBACK_COPY_LEN> buffer;
  for (;;) {
    auto n = recv_some(source, buffer);
    // recv_some retries interrupted calls itself.
    if (!n) {
      return;
    }
    if (*n == 0 || !write_all(destination, std::span<const uint8_t>(buffer.data(), *n))) {
      return;
    }
  }
}

// CopyWork carries the relay's second direction into its thread.
struct CopyWork {
  UniqueFd source;
  UniqueFd destination;
};

}  // namespace

Status<HandshakeReadError> read_handshake_exact(int fd, std::span<uint8_t> out, MonoTime deadline,
                                                std::vector<uint8_t>& capture, const Clock& clock) {
  auto fail = [&capture](IoError e) {
    HandshakeReadError error{std::move(e), std::move(capture)};
    capture.clear();
    return Err{std::move(error)};
  };
  size_t count = 0;
  while (count < out.size()) {
    const MonoTime now = clock.now();
    if (now >= deadline) {
      return fail(IoError::timed_out("handshake wall-clock deadline exceeded"));
    }
    // Each read waits no longer than the time left, so the deadline holds to within 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    left = std::max(left, std::chrono::microseconds(1000));
    set_recv_timeout(fd, left);
    auto n = recv_some(fd, out.subspan(count));
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return fail(IoError::unexpected_eof("EOF during handshake"));
    }
    capture.insert(capture.end(), out.begin() + static_cast<ptrdiff_t>(count),
                   out.begin() + static_cast<ptrdiff_t>(count + *n));
    count += *n;
  }
  return OK;
}

void copy_one_way(UniqueFd source, UniqueFd destination) {
  copy_stream(source.get(), destination.get());
  ::shutdown(destination.get(), SHUT_WR);
}

void fallback_relay(UniqueFd client, std::string_view fallback, std::span<const uint8_t> replay,
                    const ServerOptions& options) {
  const auto addresses = resolve_host_port(fallback);
  if (!addresses || addresses->empty()) {
    return;
  }
  // Only the first address: a prober must not be able to make the server wait on a list.
  auto connected = connect_with_timeout(addresses->front(), options.fallback_connect_timeout);
  if (!connected) {
    return;
  }
  UniqueFd upstream = std::move(*connected);
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.fallback_timeout);
  set_recv_timeout(upstream.get(), timeout);
  set_send_timeout(upstream.get(), timeout);
  set_recv_timeout(client.get(), timeout);
  set_send_timeout(client.get(), timeout);
  if (!write_all(upstream.get(), replay)) {
    return;
  }
  auto client_copy = dup_cloexec(client.get());
  if (!client_copy) {
    return;
  }
  auto upstream_copy = dup_cloexec(upstream.get());
  if (!upstream_copy) {
    return;
  }
  auto work = std::make_shared<CopyWork>(CopyWork{std::move(*client_copy), std::move(*upstream_copy)});
  JoinableThread other([work]() { copy_one_way(std::move(work->source), std::move(work->destination)); });
  work.reset();
  copy_stream(upstream.get(), client.get());
  // Ends the other direction's read of the client as well.
  ::shutdown(client.get(), SHUT_RDWR);
  other.join();
}

}  // namespace kovra
