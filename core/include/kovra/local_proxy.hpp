#pragma once
// The local SOCKS5 and HTTP proxy: every accepted local connection gets a thread and a tunnel of
// its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/secret.hpp"
#include "kovra/socket_io.hpp"
#include "kovra/traffic_counters.hpp"
#include "kovra/unique_fd.hpp"

namespace kovra {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// ProxyTarget is the tunnel server a local proxy carries its streams to.
struct ProxyTarget {
  std::string server;                         // "host:port" or "[v6]:port"
  std::array<uint8_t, 32> server_public_key;  // the server's static X25519 key
  Secret<32> psk;
};

// run_local_proxy accepts on `listener` until `stop` is set (success) or accepting fails (that
// error). It owns the listener and closes it on every return; client threads run on.
IoStatus run_local_proxy(UniqueFd listener, const ProxyTarget& target, StopFlag stop,
                         std::shared_ptr<TrafficCounters> counters);

// run_local_proxy_task is a thread body: run_local_proxy with its result dropped.
void run_local_proxy_task(UniqueFd listener, const ProxyTarget& target, StopFlag stop,
                          std::shared_ptr<TrafficCounters> counters);

// parse_connect_target reads "host:port" or "[v6]:port" (trimmed; port 1..65535, one optional
// '+'), or returns nothing.
std::optional<std::pair<std::string, uint16_t>> parse_connect_target(std::string_view text);

}  // namespace kovra
