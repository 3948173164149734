#pragma once
// The tunnel server's front door: the shared state of one server run and the accept loop with
// its admission rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/tunnel/server/ip_address.hpp"
#include "kovra/tunnel/server/server_connection.hpp"
#include "kovra/tunnel/server/user_store.hpp"
#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra {

// ServerConfig is everything one server run is given; run_tunnel_server takes it over whole.
struct ServerConfig {
  std::vector<IpAddress> blocked_destinations;  // the listener's own address is added at start
  std::optional<std::string> fallback;          // "host:port" for failed handshakes, or none
  uint64_t max_connections = 2048;
  uint64_t max_streams_per_user = 64;
  bool allow_private_destinations = false;  // true turns the egress policy off
  std::shared_ptr<UserStore> users;
  StopFlag stop;
  Secret<32> server_secret;  // the static X25519 secret
  UniqueFd listener;
};

// run_tunnel_server builds the shared state and accepts until `stop` is set (success) or
// accepting fails (that error; also when the listener cannot be made non-blocking). The
// listener is closed on every return; client threads run on with their own references.
IoStatus run_tunnel_server(ServerConfig config, const ServerOptions& options = {});

}  // namespace kovra
