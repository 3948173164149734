#pragma once
// A tunnel server that may dial loopback and a local proxy in front of it, as a connection has
// them, both on 127.0.0.1 with ports from the OS: requests sent to the proxy go through the whole
// protocol.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/stop_flag.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/crypto/random.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "kovra/tunnel/server/user_store.hpp"
#include "kovra/crypto/x25519.hpp"

namespace kovra::test {

// LoopbackTunnel is the server and the proxy; both stop when it is destroyed.
class LoopbackTunnel {
 public:
  LoopbackTunnel() {
    Secret<32> secret;
    Secret<32> psk;
    random_bytes(secret.bytes());
    random_bytes(psk.bytes());

    auto server_listener = bind_loopback();
    auto proxy_listener = bind_loopback();
    if (!server_listener || !proxy_listener) {
      std::abort();
    }
    std::optional<SocketAddress> server_address = local_address(server_listener.value().get());
    std::optional<SocketAddress> proxy_address = local_address(proxy_listener.value().get());
    proxy_port_ = proxy_address->port();

    auto config = std::make_shared<ServerConfig>();
    config->allow_private_destinations = true;
    std::vector<UserRecord> users;
    users.emplace_back("speed", psk.bytes(), 0, 0);
    config->users = std::make_shared<UserStore>(std::move(users));
    config->stop = stop_;
    std::copy(secret.bytes().begin(), secret.bytes().end(), config->server_secret.bytes().begin());
    config->listener = std::move(server_listener.value());
    server_ = JoinableThread([config] { (void)run_tunnel_server(std::move(*config)); });

    auto target = std::make_shared<ProxyTarget>();
    target->server = server_address->to_text();
    x25519::public_key(secret.bytes(), target->server_public_key);
    std::copy(psk.bytes().begin(), psk.bytes().end(), target->psk.bytes().begin());
    auto fd = std::make_shared<UniqueFd>(std::move(proxy_listener.value()));
    proxy_ = JoinableThread([fd, target, stop = stop_, counters = counters_] {
      run_local_proxy_task(std::move(*fd), *target, stop, counters);
    });
  }
  ~LoopbackTunnel() {
    app::raise_stop(stop_);
    proxy_.join();
    server_.join();
  }
  uint16_t proxy_port() const { return proxy_port_; }
  uint64_t bytes_down() const { return counters_->bytes_down.load(); }

 private:
  app::StopFlag stop_ = app::make_stop_flag();
  std::shared_ptr<TrafficCounters> counters_ = new_traffic_counters();
  uint16_t proxy_port_ = 0;
  JoinableThread server_;
  JoinableThread proxy_;
};

}  // namespace kovra::test
