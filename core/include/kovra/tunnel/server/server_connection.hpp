#pragma once
// One admitted client connection of the tunnel server: the ClientHello within its deadline, the
// checks in their fixed order, the ServerHello, the first frame, and the fallback relay for
// connections whose handshake fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/clock.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/tunnel/frame_payloads.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "kovra/tunnel/relay.hpp"
#include "kovra/tunnel/server/address_pool.hpp"
#include "kovra/tunnel/server/ip_address.hpp"
#include "kovra/tunnel/server/replay_cache.hpp"
#include "kovra/tunnel/server/tag_directory.hpp"
#include "kovra/tunnel/server/tun_session.hpp"
#include "kovra/tunnel/server/usage_registry.hpp"

namespace kovra {

inline constexpr std::chrono::milliseconds HANDSHAKE_DEADLINE{5'000};
inline constexpr std::chrono::milliseconds SERVER_SESSION_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds UPSTREAM_CONNECT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds FALLBACK_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds FALLBACK_CONNECT_TIMEOUT{4'000};
inline constexpr size_t FALLBACK_COPY_LEN = 8192;
inline constexpr int64_t MAX_TIMESTAMP_SKEW_SECONDS = 60;

// ServerOptions are the server's time limits and clock; tests shorten and move them.
struct ServerOptions {
  std::chrono::milliseconds handshake_deadline = HANDSHAKE_DEADLINE;
  std::chrono::milliseconds session_timeout = SERVER_SESSION_TIMEOUT;  // until the first frame
  std::chrono::milliseconds upstream_connect_timeout = UPSTREAM_CONNECT_TIMEOUT;
  std::chrono::milliseconds fallback_timeout = FALLBACK_TIMEOUT;
  std::chrono::milliseconds fallback_connect_timeout = FALLBACK_CONNECT_TIMEOUT;
  std::chrono::milliseconds relay_timeout = RELAY_TIMEOUT;
  std::chrono::milliseconds tun_timeout = TUN_SESSION_TIMEOUT;
  const Clock* clock = &system_clock();  // must outlive every connection of the server
};

// ConnectionSlot is one unit of the server's live-connection count, given back exactly once:
// when it is destroyed or released.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<std::atomic<uint64_t>> live) : live_(std::move(live)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot(ConnectionSlot&& o) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept {
    release();
    live_ = std::move(o.live_);
    return *this;
  }
  ~ConnectionSlot() { release(); }
  void release() {
    if (live_) {
      live_->fetch_sub(1);
      live_.reset();
    }
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> live_;
};

// ClientHandoff is everything one connection thread receives; it owns the accepted socket and
// the slot, so a hand-off destroyed unrun closes the one and gives the other back.
struct ClientHandoff {
  std::vector<IpAddress> blocked_destinations;
  std::optional<std::string> fallback;
  uint64_t max_connections = 0;
  uint64_t max_streams_per_user = 0;
  bool allow_private_destinations = false;
  std::shared_ptr<const ServerIdentity> server;  // its secret is wiped when the last holder lets go
  std::shared_ptr<TagDirectory> directory;
  std::shared_ptr<AddressPool> pool;
  std::shared_ptr<UsageRegistry> usage;
  std::shared_ptr<ReplayCache> replay;
  UniqueFd socket;
  ConnectionSlot slot;
  ServerOptions options;
  std::shared_ptr<ServerEphemeralPool> ephemerals;  // pairs made ahead; absent or empty: made here
};

// serve_client serves one admitted connection to its end; whatever error ends it is dropped.
// The slot is given back and every socket closed on every path.
void serve_client(ClientHandoff handoff);

// HandshakeReadError is a failed handshake read and every byte read before it.
struct HandshakeReadError {
  IoError error;
  std::vector<uint8_t> captured;
};

// read_handshake_exact fills `out` before `deadline`, appending each chunk to `capture`. On
// failure the captured bytes move into the error (leaving `capture` empty); the error is
// "handshake wall-clock deadline exceeded", "EOF during handshake" or the read's own.
Status<HandshakeReadError> read_handshake_exact(int fd, std::span<uint8_t> out, MonoTime deadline,
                                                std::vector<uint8_t>& capture, const Clock& clock = system_clock());

// fallback_relay replays `replay` to the first address of `fallback` and splices the client to
// it until both directions end. It closes every socket before it returns.
void fallback_relay(UniqueFd client, std::string_view fallback, std::span<const uint8_t> replay,
                    const ServerOptions& options = {});

// copy_one_way copies `source` to `destination` until either ends, then half-closes the
// destination and closes both.
void copy_one_way(UniqueFd source, UniqueFd destination);

}  // namespace kovra
