#pragma once
// A real tunnel server (and, when asked, a local proxy in front of it) on 127.0.0.1 for the
// integration tests, plus a hand-driven client for the cases a well-behaved client never sends.

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/tunnel/client/tunnel_client.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "loopback.hpp"

namespace kovra::test {

using Key = std::array<uint8_t, 32>;

inline Key random_key() {
  Key k;
  random_bytes(k);
  return k;
}

struct ServerSetup {
  std::vector<UserRecord> users;
  std::optional<std::string> fallback;
  uint64_t max_connections = 2048;
  uint64_t max_streams_per_user = 64;
  bool allow_private_destinations = true;
  std::vector<IpAddress> blocked_destinations;
  ServerOptions options;
  std::optional<SocketAddress> bind_address;  // 127.0.0.1:0 when absent
  std::optional<Key> server_secret;           // fresh when absent
};

// TestServer runs run_tunnel_server on its own thread until it is destroyed.
class TestServer {
 public:
  explicit TestServer(ServerSetup setup) {
    users_ = std::make_shared<UserStore>(std::move(setup.users));
    Key secret = setup.server_secret.value_or(random_key());
    x25519::public_key(secret, public_key);
    auto listener = setup.bind_address ? bind_listener(*setup.bind_address) : bind_loopback();
    port = port_of(listener->get());
    ServerConfig config;
    config.blocked_destinations = std::move(setup.blocked_destinations);
    config.fallback = std::move(setup.fallback);
    config.max_connections = setup.max_connections;
    config.max_streams_per_user = setup.max_streams_per_user;
    config.allow_private_destinations = setup.allow_private_destinations;
    config.users = users_;
    config.stop = stop;
    config.server_secret = Secret<32>(std::span<const uint8_t, 32>(secret));
    config.listener = std::move(*listener);
    wipe(secret);
    auto shared_config = std::make_shared<ServerConfig>(std::move(config));
    thread_ = JoinableThread([this, shared_config, options = setup.options] {
      auto r = run_tunnel_server(std::move(*shared_config), options);
      ended_ok = r.ok();
      ended = true;
    });
  }
  ~TestServer() { stop_now(); }
  void stop_now() {
    stop->request_stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  UserStore& users() { return *users_; }

  Key public_key{};
  uint16_t port = 0;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::atomic<bool> ended{false};
  std::atomic<bool> ended_ok{false};

 private:
  std::shared_ptr<UserStore> users_;
  JoinableThread thread_;
};

// TestProxy runs the local proxy towards a server until it is destroyed.
class TestProxy {
 public:
  TestProxy(const std::string& server, const Key& server_public_key, const Key& psk, LocalProxyOptions options = {}) {
    auto listener = bind_loopback();
    port = port_of(listener->get());
    auto target = std::make_shared<ProxyTarget>(
        ProxyTarget{server, server_public_key, Secret<32>(std::span<const uint8_t, 32>(psk))});
    auto fd = std::make_shared<UniqueFd>(std::move(*listener));
    thread_ = JoinableThread([this, target, fd, options] {
      run_local_proxy_task(std::move(*fd), *target, stop, counters, options);
      ended = true;
    });
  }
  ~TestProxy() { stop_now(); }
  void stop_now() {
    stop->request_stop();
    thread_.join();
  }

  uint16_t port = 0;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::shared_ptr<TrafficCounters> counters = new_traffic_counters();
  std::atomic<bool> ended{false};

 private:
  JoinableThread thread_;
};

inline UserRecord make_user(const std::string& name, const Key& psk, uint64_t expires_at = 0, uint64_t quota = 0) {
  return UserRecord(name, std::span<const uint8_t, 32>(psk), expires_at, quota);
}

// HandClient drives the client side of the handshake by hand over a plain socket.
struct HandClient {
  UniqueFd fd;
  ClientHelloBody hello{};
  std::optional<ClientPending> pending;

  HandClient(uint16_t port, const Key& server_public_key, const Key& psk, uint64_t timestamp) {
    fd = connect_loopback(port);
    auto p = ClientPending::start(server_public_key, psk, timestamp);
    hello = p->hello();
    pending.emplace(std::move(*p));
  }

  bool send_hello(std::array<uint8_t, RECORD_HEADER_LEN> header = CLIENT_HELLO_HEADER) {
    return write_record(fd.get(), header, hello).ok();
  }

  // finish reads the ServerHello and returns the session, or nothing when the server closed.
  std::optional<TunnelSession> finish() {
    ServerHelloBody body{};
    if (!read_server_hello(fd.get(), body)) {
      return std::nullopt;
    }
    auto states = pending->finish(body);
    if (!states) {
      return std::nullopt;
    }
    return TunnelSession(std::move(states->first), std::move(states->second), std::move(fd));
  }
};

inline bool nodelay_on(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
}

// peer_socket_of finds, among this process's descriptors, the accepted socket whose peer is
// `client` (both ends live in the test process), so its options can be read.
inline int peer_socket_of(int client) {
  auto mine = local_address(client);
  auto theirs = peer_address(client);
  if (!mine || !theirs) {
    return -1;
  }
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd == client) {
      continue;
    }
    auto peer = peer_address(fd);
    auto local = local_address(fd);
    if (peer && local && peer->to_text() == mine->to_text() && local->to_text() == theirs->to_text()) {
      return fd;
    }
  }
  return -1;
}

}  // namespace kovra::test
