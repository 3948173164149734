#pragma once
// A real tunnel server (and, when asked, a local proxy in front of it) on 127.0.0.1 for the
// integration tests, plus a hand-driven client for the cases a well-behaved client never sends.

#include <array>
#include <atomic>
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
#include "support/keys.hpp"
#include "support/loopback.hpp"

namespace kovra::test {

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
  explicit TestServer(ServerSetup setup);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { stop_now(); }
  void stop_now();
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
  TestProxy(const std::string& server, const Key& server_public_key, const Key& psk, LocalProxyOptions options = {});
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;
  ~TestProxy() { stop_now(); }
  void stop_now();

  uint16_t port = 0;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::shared_ptr<TrafficCounters> counters = new_traffic_counters();
  std::atomic<bool> ended{false};

 private:
  JoinableThread thread_;
};

UserRecord make_user(const std::string& name, const Key& psk, uint64_t expires_at = 0, uint64_t quota = 0);

// setup_with_user is the default setup with the one user `name`, whose key is `psk`.
ServerSetup setup_with_user(const std::string& name, const Key& psk);

// HandClient drives the client side of the handshake by hand over a plain socket.
struct HandClient {
  UniqueFd fd;
  ClientHelloBody hello{};
  std::optional<ClientPending> pending;

  HandClient(uint16_t port, const Key& server_public_key, const Key& psk, uint64_t timestamp);

  bool send_hello(std::array<uint8_t, RECORD_HEADER_LEN> header = CLIENT_HELLO_HEADER);

  // finish reads the ServerHello and returns the session, or nothing when the server closed.
  std::optional<TunnelSession> finish();
};

bool nodelay_on(int fd);

// peer_socket_of finds, among this process's descriptors, the accepted socket whose peer is
// `client` (both ends live in the test process), so its options can be read.
int peer_socket_of(int client);

}  // namespace kovra::test
