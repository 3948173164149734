#include "kovra/tunnel/client/tunnel_client.hpp"

#include <algorithm>
#include <vector>

#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/record.hpp"
#include "kovra/tunnel/frame_payloads.hpp"
#include "kovra/tunnel/handshake.hpp"

namespace kovra {
namespace {

IoResult<UniqueFd> connect_first(const std::vector<SocketAddress>& addresses, std::chrono::milliseconds limit) {
  for (const SocketAddress& address : addresses) {
    auto fd = connect_with_timeout(address, limit);
    if (fd) {
      return std::move(*fd);
    }
  }
  return Err{IoError::timed_out("no address connected")};
}

// start_handshake builds the hello from a share made ahead when one for this server key is
// ready, and from fresh material otherwise.
Result<ClientPending, CryptoError> start_handshake(std::span<const uint8_t, 32> server_public_key,
                                                   std::span<const uint8_t, 32> psk, uint64_t timestamp,
                                                   ClientKeySharePool* shares) {
  if (shares != nullptr) {
    std::optional<ClientKeyShare> share = shares->take();
    if (share && std::equal(server_public_key.begin(), server_public_key.end(), share->server_static_public.begin())) {
      return ClientPending::start(std::move(*share), psk, timestamp);
    }
  }
  return ClientPending::start(server_public_key, psk, timestamp);
}

}  // namespace

TunnelResult<TunnelSession> open_tunnel(std::string_view server, std::span<const uint8_t, 32> server_public_key,
                                        std::span<const uint8_t, 32> psk, std::span<const uint8_t> target_host,
                                        uint16_t target_port, const TunnelClientOptions& options) {
  const auto addresses = resolve_host_port(server);
  if (!addresses) {
    return Err{TunnelError::invalid_target()};
  }
  // The error of each refused address is dropped: only "none connected" is reported.
  auto connected = connect_first(*addresses, options.connect_timeout);
  if (!connected) {
    return Err{TunnelError::remote("cannot reach Kovra server")};
  }
  UniqueFd fd = std::move(*connected);
  const auto io_timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.io_timeout);
  set_nodelay(fd.get());
  set_recv_timeout(fd.get(), io_timeout);
  set_send_timeout(fd.get(), io_timeout);

  const uint64_t timestamp = options.clock->unix_seconds();
  auto pending = start_handshake(server_public_key, psk, timestamp, options.key_shares.get());
  if (!pending) {
    return Err{TunnelError::crypto(pending.error())};
  }

  // ClientHello: the header and the body leave as two whole writes, in one segment.
  if (auto s = write_client_hello(fd.get(), pending->hello()); !s) {
    return Err{s.error()};
  }

  // ServerHello: one handshake record of exactly its fixed length.
  ServerHelloBody server_hello{};
  if (auto s = read_server_hello(fd.get(), server_hello); !s) {
    return Err{s.error()};
  }
  auto states = pending->finish(server_hello);
  if (!states) {
    return Err{TunnelError::crypto(states.error())};
  }
  TunnelSession session(std::move(states->first), std::move(states->second), std::move(fd));

  if (auto s = send_frame(session, FrameType::Connect, encode_connect_payload(target_port, target_host)); !s) {
    return Err{s.error()};
  }

  auto answer = recv_frame(session);
  if (!answer) {
    return Err{answer.error()};
  }
  if (answer->type == FrameType::ConnectOk) {
    return session;
  }
  if (answer->type == FrameType::Error) {
    return Err{TunnelError::remote(error_text(answer->payload))};
  }
  return Err{TunnelError::remote("unexpected server response")};
}

}  // namespace kovra
