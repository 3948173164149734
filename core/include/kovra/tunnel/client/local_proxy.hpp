#pragma once
// The local SOCKS5 and HTTP proxy: every accepted local connection gets a thread and a tunnel of
// its own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/tunnel/client/proxy_request.hpp"
#include "kovra/tunnel/client/tunnel_client.hpp"
#include "kovra/tunnel/relay.hpp"
#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra {

// ProxyTarget is the tunnel server a local proxy carries its streams to.
struct ProxyTarget {
  std::string server;                         // "host:port" or "[v6]:port"
  std::array<uint8_t, 32> server_public_key;  // the server's static X25519 key
  Secret<32> psk;
};

inline constexpr std::chrono::milliseconds LOCAL_CLIENT_TIMEOUT{10'000};
// The whole HTTP request head must arrive within this, however its bytes trickle in.
inline constexpr std::chrono::milliseconds HTTP_HEAD_TIMEOUT{30'000};
// After a refusal, how long the proxy reads and drops what the program still sends.
inline constexpr std::chrono::milliseconds REFUSAL_LINGER{1'000};

// LocalProxyOptions are the proxy's time limits; tests shorten them.
struct LocalProxyOptions {
  std::chrono::milliseconds client_timeout = LOCAL_CLIENT_TIMEOUT;  // each read until relaying starts
  std::chrono::milliseconds head_timeout = HTTP_HEAD_TIMEOUT;       // an HTTP head in all
  TunnelClientOptions tunnel;
  RelayOptions relay;
};

// copy_proxy_target makes an independent copy (the psk copy wipes itself).
ProxyTarget copy_proxy_target(const ProxyTarget& target);

// run_local_proxy accepts on `listener` until `stop` is set (success) or accepting fails (that
// error). It owns the listener and closes it on every return; client threads run on.
IoStatus run_local_proxy(UniqueFd listener, const ProxyTarget& target, StopFlag stop,
                         std::shared_ptr<TrafficCounters> counters, const LocalProxyOptions& options = {});

// run_local_proxy_task is a thread body: run_local_proxy with its result dropped.
void run_local_proxy_task(UniqueFd listener, const ProxyTarget& target, StopFlag stop,
                          std::shared_ptr<TrafficCounters> counters, const LocalProxyOptions& options = {});

// handle_local_client serves one accepted local connection to its end: a SOCKS5 or HTTP
// request, its tunnel and the relay. It closes the socket on every path; after a refusal reply
// it first shuts its sending side and drops the program's input for up to REFUSAL_LINGER, so
// the reply is read whole instead of being lost to a reset.
void handle_local_client(UniqueFd client, const ProxyTarget& target, std::shared_ptr<TrafficCounters> counters,
                         const LocalProxyOptions& options = {});

}  // namespace kovra
