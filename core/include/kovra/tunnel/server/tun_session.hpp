#pragma once
// Full-device (TUN) sessions on the server: after a TunAttach the connection carries whole IPv4
// packets. The session leases an address from the shared pool, tells the client its addressing,
// and then runs two threads: the connection's own thread reads the client's frames, a writer
// thread sends whatever the session's packet queue holds.

#include <chrono>
#include <string_view>

#include "kovra/transport/base/clock.hpp"
#include "kovra/transport/session.hpp"
#include "kovra/transport/tunnel_error.hpp"
#include "kovra/tunnel/relay.hpp"
#include "kovra/tunnel/server/address_pool.hpp"
#include "kovra/tunnel/server/packet_queue.hpp"

namespace kovra {

// A TUN session ends after this long without a frame from the client, or when one send to it
// stalls this long.
inline constexpr std::chrono::milliseconds TUN_SESSION_TIMEOUT{90'000};

inline constexpr std::string_view TUN_REFUSAL_TEXT = "TUN session limit or IP pool exhausted";
inline constexpr std::string_view TUN_ATTACH_REFUSED = "TUN attach refused";
inline constexpr std::string_view TUN_USER_REVOKED = "subscription expired, quota exceeded, or revoked";
inline constexpr std::string_view TUN_QUOTA_EXCEEDED = "traffic quota exceeded";

// TunOptions are a session's socket time-outs and the clock its re-validation runs on; tests
// shorten and move them.
struct TunOptions {
  std::chrono::milliseconds timeout = TUN_SESSION_TIMEOUT;  // receive and send
  const Clock* clock = &system_clock();
};

// serve_tun runs one TUN session on `session`, which it takes over, until the client closes,
// goes silent, loses its right to the service, or the writer ends. Every path releases the
// lease, joins the writer, closes both descriptors and wipes both keys. It returns success
// after a Close from the client; the receive error; Remote TUN_USER_REVOKED or
// TUN_QUOTA_EXCEEDED; Remote TUN_ATTACH_REFUSED when the user already holds five sessions or no
// address is free (the client is told so in an Error frame); or the error of a failed split
// or TunConfig send.
TunnelStatus serve_tun(TunnelSession&& session, AddressPool& pool, UserContext context, const TunOptions& options = {});

// TunWriterState is everything the writer thread owns: the queue's receiving end, its own copy
// of the user context and the session's sending half.
struct TunWriterState {
  PacketReceiver queue;
  UserContext context;
  SessionWriter writer;
};

// tun_writer sends each queued packet as a TunPacket frame (counted into bytes_down) and each
// empty entry as a Pong, until every sender is gone, a send fails, the user is at quota or a
// re-validation fails. It then sends Close and shuts the connection down both ways, which also
// ends the session's reading; the writer's descriptor is closed and its keys wiped.
void tun_writer(TunWriterState state, const TunOptions& options = {});

}  // namespace kovra
