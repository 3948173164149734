#pragma once
// open_tunnel: the client side of one tunnel, from TCP connect to the server's ConnectOk.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kovra/session.hpp"
#include "kovra/tunnel_error.hpp"

namespace kovra {

// open_tunnel reaches `server`, runs the handshake, asks for host:port and returns the ready
// session, or the error that stopped it. Nothing of a failed opening survives it.
TunnelResult<TunnelSession> open_tunnel(std::string_view server, std::span<const uint8_t, 32> server_public_key,
                                        std::span<const uint8_t, 32> psk, std::span<const uint8_t> target_host,
                                        uint16_t target_port);

}  // namespace kovra
