#pragma once
// open_tunnel: the client side of one tunnel, from TCP connect to the server's ConnectOk.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kovra/transport/base/clock.hpp"
#include "kovra/transport/session.hpp"
#include "kovra/transport/tunnel_error.hpp"
#include "kovra/tunnel/handshake.hpp"

namespace kovra {

inline constexpr std::chrono::milliseconds TUNNEL_CONNECT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds TUNNEL_IO_TIMEOUT{10'000};

// TunnelClientOptions are the opening's time limits and clock; tests shorten and move them.
struct TunnelClientOptions {
  std::chrono::milliseconds connect_timeout = TUNNEL_CONNECT_TIMEOUT;  // per address
  std::chrono::milliseconds io_timeout = TUNNEL_IO_TIMEOUT;            // each receive and send
  const Clock* clock = &system_clock();                                // the hello's timestamp
  // Key shares made ahead of need; one made for another server key is dropped unused.
  std::shared_ptr<ClientKeySharePool> key_shares;
};

// open_tunnel reaches `server`, runs the handshake, asks for host:port and returns the ready
// session, or the error that stopped it. Nothing of a failed opening survives it.
TunnelResult<TunnelSession> open_tunnel(std::string_view server, std::span<const uint8_t, 32> server_public_key,
                                        std::span<const uint8_t, 32> psk, std::span<const uint8_t> target_host,
                                        uint16_t target_port, const TunnelClientOptions& options = {});

}  // namespace kovra
