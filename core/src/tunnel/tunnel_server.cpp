#include "kovra/tunnel_server.hpp"

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include "kovra/egress_policy.hpp"
#include "kovra/rate_limiter.hpp"
#include "kovra/replay_cache.hpp"
#include "kovra/tag_directory.hpp"
#include "kovra/thread.hpp"
#include "kovra/usage_registry.hpp"

namespace kovra {
namespace {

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
  auto secret = std::make_shared<const Secret<32>>(std::move(config.server_secret));
  auto directory = std::make_shared<TagDirectory>(config.users, clock);
  RateLimiter limiter;

  if (auto local = local_address(listener.get())) {
    if (auto ip = IpAddress::from_sockaddr(local->get(), local->len)) {
      add_listener_to_deny_list(config.blocked_destinations, *ip);
    }
  }

  while (!config.stop->load()) {
    auto accepted = accept_connection(listener.get());
    if (!accepted) {
      if (accepted.error().kind == IoErrorKind::WouldBlock) {
        wait_readable(listener.get(), ACCEPT_POLL_INTERVAL);
        continue;
      }
      if (is_transient_accept_error(accepted.error())) {
        // The listener is sound: one connection was lost, or descriptors ran out for a while.
        // A connection still queued keeps the listener readable, so sleep instead of polling.
        std::this_thread::sleep_for(ACCEPT_POLL_INTERVAL);
        continue;
      }
      return Err{accepted.error()};
    }
    UniqueFd socket = std::move(accepted->fd);
    const auto peer = IpAddress::from_sockaddr(accepted->peer.get(), accepted->peer.len);
    if (!peer) {
      continue;
    }
    if (!is_loopback_peer(*peer) && !limiter.allow(*peer, clock.now())) {
      continue;
    }
    if (!take_connection_slot(*live, config.max_connections)) {
      continue;
    }
    ConnectionSlot slot(live);
    set_nonblocking(socket.get(), false);
    set_nodelay(socket.get());

    auto handoff = std::make_shared<ClientHandoff>(
        ClientHandoff{config.blocked_destinations, config.fallback, config.max_connections, config.max_streams_per_user,
                      config.allow_private_destinations, secret, directory, pool, usage, replay, std::move(socket),
                      std::move(slot), options});
    spawn_detached([handoff]() { serve_client(std::move(*handoff)); });
  }
  return OK;
}

}  // namespace kovra
