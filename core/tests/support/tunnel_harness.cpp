#include "support/tunnel_harness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace kovra::test {

TestServer::TestServer(ServerSetup setup) {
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

void TestServer::stop_now() {
  stop->request_stop();
  thread_.join();
}

TestProxy::TestProxy(const std::string& server, const Key& server_public_key, const Key& psk,
                     LocalProxyOptions options) {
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

void TestProxy::stop_now() {
  stop->request_stop();
  thread_.join();
}

UserRecord make_user(const std::string& name, const Key& psk, uint64_t expires_at, uint64_t quota) {
  return UserRecord(name, std::span<const uint8_t, 32>(psk), expires_at, quota);
}

ServerSetup setup_with_user(const std::string& name, const Key& psk) {
  ServerSetup setup;
  setup.users.push_back(make_user(name, psk));
  return setup;
}

HandClient::HandClient(uint16_t port, const Key& server_public_key, const Key& psk, uint64_t timestamp) {
  fd = connect_loopback(port);
  auto p = ClientPending::start(server_public_key, psk, timestamp);
  hello = p->hello();
  pending.emplace(std::move(*p));
}

bool HandClient::send_hello(std::array<uint8_t, RECORD_HEADER_LEN> header) {
  return write_record(fd.get(), header, hello).ok();
}

std::optional<TunnelSession> HandClient::finish() {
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

bool nodelay_on(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
}

int peer_socket_of(int client) {
  auto mine = local_address(client);
  auto theirs = peer_address(client);
  if (!mine || !theirs) {
    return -1;
  }
  for (const int fd : open_fds()) {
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
