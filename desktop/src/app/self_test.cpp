#include "app/self_test.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/busy_guard.hpp"
#include "app/status_texts.hpp"
#include "app/stop_flag.hpp"
#include "kovra/crypto/random.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/tunnel/echo_server.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "kovra/tunnel/server/user_store.hpp"
#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra::app {
namespace {

constexpr std::chrono::milliseconds CLIENT_TIMEOUT{5000};
constexpr size_t HTTP_REPLY_MAX_LEN = 512;
constexpr uint64_t SELF_TEST_MAX_CONNECTIONS = 2048;
constexpr uint64_t SELF_TEST_MAX_STREAMS = 64;

bool holds(std::span<const uint8_t> got, std::string_view want) { return as_text(got) == want; }

TunnelStatus fail(const char* reason) { return Err{TunnelError::remote(reason)}; }

// connect_proxy opens one client connection to the proxy with the self-test's 5 s time-outs.
IoResult<UniqueFd> connect_proxy(uint16_t proxy_port) {
  std::optional<SocketAddress> address = SocketAddress::from_ip_literal("127.0.0.1", proxy_port);
  if (!address) {
    return Err{IoError::from_errno(EINVAL)};
  }
  auto fd = connect_with_timeout(*address, CLIENT_TIMEOUT);
  if (!fd) {
    return Err{fd.error()};
  }
  set_recv_timeout(fd.value().get(), CLIENT_TIMEOUT);
  set_send_timeout(fd.value().get(), CLIENT_TIMEOUT);
  return std::move(fd.value());
}

// Services holds the threads of one run and the means to end them.
struct Services {
  StopFlag stop = make_stop_flag();
  UniqueFd echo_wake;  // a duplicate of the echo listener, to wake its accept on failure
  JoinableThread echo;
  JoinableThread server;
  JoinableThread proxy;

  // finish stops the accept loops; on success it waits for all three threads. On failure it
  // waits for none: a thread may be in the middle of a stream that ends only at its time-out.
  // The echo service has no stop flag, so its listener is shut down, which ends the accepts it
  // still waits for, and its thread goes on to end by itself.
  void finish(bool passed) {
    raise_stop(stop);
    if (passed) {
      echo.join();
      server.join();
      proxy.join();
      return;
    }
    if (echo_wake.valid()) {
      shutdown_socket(echo_wake.get(), SHUT_RDWR);
    }
    echo.detach();
    server.detach();
    proxy.detach();
  }
};

// start_services brings up the echo service, the tunnel server and the local proxy, each on its
// own loopback port, and returns the proxy's and the echo service's ports.
IoResult<std::pair<uint16_t, uint16_t>> start_services(Services& services, const Secret<32>& server_secret,
                                                       const Secret<32>& psk) {
  auto echo_listener = bind_loopback();
  if (!echo_listener) {
    return Err{echo_listener.error()};
  }
  std::optional<SocketAddress> echo_address = local_address(echo_listener.value().get());
  if (!echo_address) {
    return Err{IoError::from_errno(errno)};
  }
  auto wake = dup_cloexec(echo_listener.value().get());
  if (wake) {
    services.echo_wake = std::move(wake.value());
  }
  auto echo_fd = std::make_shared<UniqueFd>(std::move(echo_listener.value()));
  services.echo = JoinableThread([echo_fd] { run_echo_server(std::move(*echo_fd)); });

  std::array<uint8_t, 32> server_public{};
  x25519::public_key(server_secret.bytes(), server_public);

  auto server_listener = bind_loopback();
  if (!server_listener) {
    return Err{server_listener.error()};
  }
  std::optional<SocketAddress> server_address = local_address(server_listener.value().get());
  if (!server_address) {
    return Err{IoError::from_errno(errno)};
  }
  auto config = std::make_shared<ServerConfig>();
  config->max_connections = SELF_TEST_MAX_CONNECTIONS;
  config->max_streams_per_user = SELF_TEST_MAX_STREAMS;
  config->allow_private_destinations = true;
  std::vector<UserRecord> users;
  users.emplace_back(SELF_TEST_USER, psk.bytes(), 0, 0);
  config->users = std::make_shared<UserStore>(std::move(users));
  config->stop = services.stop;
  std::copy(server_secret.bytes().begin(), server_secret.bytes().end(), config->server_secret.bytes().begin());
  config->listener = std::move(server_listener.value());
  services.server = JoinableThread([config] { (void)run_tunnel_server(std::move(*config)); });

  auto proxy_listener = bind_loopback();
  if (!proxy_listener) {
    return Err{proxy_listener.error()};
  }
  std::optional<SocketAddress> proxy_address = local_address(proxy_listener.value().get());
  if (!proxy_address) {
    return Err{IoError::from_errno(errno)};
  }
  auto target = std::make_shared<ProxyTarget>();
  target->server = "127.0.0.1:" + std::to_string(server_address->port());
  target->server_public_key = server_public;
  std::copy(psk.bytes().begin(), psk.bytes().end(), target->psk.bytes().begin());
  auto proxy_fd = std::make_shared<UniqueFd>(std::move(proxy_listener.value()));
  services.proxy = JoinableThread([proxy_fd, target, stop = services.stop] {
    run_local_proxy_task(std::move(*proxy_fd), *target, stop, new_traffic_counters());
  });
  return std::pair{proxy_address->port(), echo_address->port()};
}

}  // namespace

TunnelStatus socks5_exchange(uint16_t proxy_port, uint16_t echo_port) {
  auto conn = connect_proxy(proxy_port);
  if (!conn) {
    return Err{TunnelError(conn.error())};
  }
  int fd = conn.value().get();

  const uint8_t greeting[] = {0x05, 0x01, 0x00};
  std::array<uint8_t, 2> choice{};
  if (auto s = write_all(fd, greeting); !s) {
    return Err{TunnelError(s.error())};
  }
  if (auto s = read_exact(fd, choice); !s) {
    return Err{TunnelError(s.error())};
  }
  if (choice[0] != 0x05 || choice[1] != 0x00) {
    return fail(SOCKS5_GREETING_FAILED);
  }

  const auto port_high = static_cast<uint8_t>(echo_port >> 8);
  const auto port_low = static_cast<uint8_t>(echo_port & 0xff);
  const uint8_t request[] = {0x05, 0x01, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, port_high, port_low};
  std::array<uint8_t, 10> reply{};
  if (auto s = write_all(fd, request); !s) {
    return Err{TunnelError(s.error())};
  }
  if (auto s = read_exact(fd, reply); !s) {
    return Err{TunnelError(s.error())};
  }
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    return fail(SOCKS5_CONNECT_FAILED);
  }

  std::array<uint8_t, SOCKS5_MESSAGE.size()> echoed{};
  if (auto s = write_all(fd, as_bytes(SOCKS5_MESSAGE)); !s) {
    return Err{TunnelError(s.error())};
  }
  if (auto s = read_exact(fd, echoed); !s) {
    return Err{TunnelError(s.error())};
  }
  if (!holds(echoed, SOCKS5_MESSAGE)) {
    return fail(SOCKS5_ECHO_MISMATCH);
  }
  return OK;
}

TunnelStatus http_connect_exchange(uint16_t proxy_port, uint16_t echo_port) {
  auto conn = connect_proxy(proxy_port);
  if (!conn) {
    return Err{TunnelError(conn.error())};
  }
  int fd = conn.value().get();

  const std::string target = "127.0.0.1:" + std::to_string(echo_port);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (auto s = write_all(fd, as_bytes(request)); !s) {
    return Err{TunnelError(s.error())};
  }
  // The answer is read a byte at a time so nothing after its head is taken from the stream.
  std::string head;
  head.reserve(HTTP_REPLY_MAX_LEN);
  while (head.size() < HTTP_REPLY_MAX_LEN && !(head.size() >= 4 && head.ends_with("\r\n\r\n"))) {
    std::array<uint8_t, 1> byte{};
    if (auto s = read_exact(fd, byte); !s) {
      return Err{TunnelError(s.error())};
    }
    head.push_back(static_cast<char>(byte[0]));
  }
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 200")) {
    return fail(HTTP_CONNECT_FAILED);
  }

  std::array<uint8_t, HTTP_MESSAGE.size()> echoed{};
  if (auto s = write_all(fd, as_bytes(HTTP_MESSAGE)); !s) {
    return Err{TunnelError(s.error())};
  }
  if (auto s = read_exact(fd, echoed); !s) {
    return Err{TunnelError(s.error())};
  }
  if (!holds(echoed, HTTP_MESSAGE)) {
    return fail(HTTP_ECHO_MISMATCH);
  }
  return OK;
}

std::string self_test_text(const TunnelStatus& outcome) {
  if (!outcome) {
    return failed_status(outcome.error().display_text());
  }
  return self_test_passed_status(SOCKS5_MESSAGE.size() + HTTP_MESSAGE.size());
}

std::string run_self_test() {
  Secret<32> server_secret;
  Secret<32> psk;
  random_bytes(server_secret.bytes());
  random_bytes(psk.bytes());

  Services services;
  TunnelStatus outcome = OK;
  auto ports = start_services(services, server_secret, psk);
  if (!ports) {
    outcome = Err{TunnelError(ports.error())};
  } else {
    auto [proxy_port, echo_port] = ports.value();
    outcome = socks5_exchange(proxy_port, echo_port);
    if (outcome) {
      outcome = http_connect_exchange(proxy_port, echo_port);
    }
  }
  services.finish(outcome.ok());
  return self_test_text(outcome);
}

void self_test_worker(ResultMailbox result, BusyFlag busy) {
  BusyGuard guard(busy);
  result.store(run_self_test());
}

}  // namespace kovra::app
