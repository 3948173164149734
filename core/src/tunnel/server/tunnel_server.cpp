#include "kovra/tunnel/server/tunnel_server.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/server/egress_policy.hpp"
#include "kovra/tunnel/server/rate_limiter.hpp"
#include "kovra/tunnel/server/replay_cache.hpp"
#include "kovra/tunnel/server/tag_directory.hpp"
#include "kovra/tunnel/server/usage_registry.hpp"

namespace kovra {
namespace {

// Enough ephemeral pairs for a few connections arriving together; a larger burst makes its own.
constexpr size_t SERVER_EPHEMERALS_AHEAD = 4;

bool is_loopback_peer(const IpAddress& peer) {
  if (peer.is_v4()) {
    return peer.v4_bytes()[0] == 127;
  }
  static const IpAddress v6_loopback = *IpAddress::parse("::1");
  return peer == v6_loopback;
}

// take_connection_slot raises `live` by compare-and-swap while it stays below `limit`.
bool take_connection_slot(std::atomic<uint64_t>& live, uint64_t limit) {
  uint64_t current = live.load();
  do {
    if (current >= limit) {
      return false;
    }
  } while (!live.compare_exchange_weak(current, current + 1));
  return true;
}

}  // namespace

IoStatus run_tunnel_server(ServerConfig config, const ServerOptions& options) {
  const Clock& clock = *options.clock;
  const UniqueFd listener = std::move(config.listener);
  auto pool = std::make_shared<AddressPool>();
  auto usage = std::make_shared<UsageRegistry>();
  if (!set_nonblocking(listener.get(), true)) {
    return Err{IoError::from_errno(errno)};
  }
  auto replay = std::make_shared<ReplayCache>(clock);
  auto live = std::make_shared<std::atomic<uint64_t>>(0);
  auto identity = std::make_shared<const ServerIdentity>(config.server_secret.bytes());
  config.server_secret.wipe();
  auto directory = std::make_shared<TagDirectory>(config.users, clock);
  RateLimiter limiter;
  // A connection starts on a thread already running, so the ClientHello is read without waiting
  // for a thread start.
  StandbyLauncher launcher;
  // While no connection is waiting, the loop makes the next handshakes' ephemeral key pairs, and
  // sleeps once the pool is full until a handshake takes one.
  auto ephemerals = std::make_shared<ServerEphemeralPool>(SERVER_EPHEMERALS_AHEAD);
  const IdleWork make_ephemerals{
      [&ephemerals]() {
        return ephemerals->top_up([]() { return std::optional<ServerEphemeral>(ServerEphemeral::generate()); });
      },
      &ephemerals->wanted()};

  if (auto local = local_address(listener.get())) {
    if (auto ip = IpAddress::from_sockaddr(local->get(), local->len)) {
      add_listener_to_deny_list(config.blocked_destinations, *ip);
    }
  }

  return accept_until_stopped(listener.get(), config.stop, make_ephemerals, [&](Accepted accepted) {
    UniqueFd socket = std::move(accepted.fd);
    const SocketAddress& peer_address = accepted.peer;
    const auto peer = IpAddress::from_sockaddr(peer_address.get(), peer_address.len);
    if (!peer) {
      return;
    }
    if (!is_loopback_peer(*peer) && !limiter.allow(*peer, clock.now())) {
      return;
    }
    if (!take_connection_slot(*live, config.max_connections)) {
      return;
    }
    ConnectionSlot slot(live);
    set_nonblocking(socket.get(), false);
    set_nodelay(socket.get());

    auto handoff = std::make_shared<ClientHandoff>(
        ClientHandoff{config.blocked_destinations, config.fallback, config.max_connections, config.max_streams_per_user,
                      config.allow_private_destinations, identity, directory, pool, usage, replay, std::move(socket),
                      std::move(slot), options, ephemerals});
    launcher.launch([handoff]() { serve_client(std::move(*handoff)); });
  });
}

}  // namespace kovra
