// Fuzzes the local proxy's request handling (handle_local_client) over a socket pair. The tunnel
// server is a closed loopback port, so every opening fails at once: whatever a local program
// sends, the proxy may only refuse, and only in the words it has for that. A SOCKS5 client may
// see the method choice, then one failure reply; an HTTP client at most one of the two error
// answers. Nothing ever reads as a success.

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "support/loopback.hpp"

namespace {

using namespace kovra;

struct Setup {
  ProxyTarget target;
  LocalProxyOptions options;
  std::shared_ptr<TrafficCounters> counters = new_traffic_counters();

  Setup() {
    target.server = "127.0.0.1:" + std::to_string(test::closed_port());
    target.server_public_key.fill(0x42);
    options.client_timeout = std::chrono::milliseconds(200);
    options.tunnel.connect_timeout = std::chrono::milliseconds(200);
    options.tunnel.io_timeout = std::chrono::milliseconds(200);
    options.relay.timeout = std::chrono::milliseconds(200);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool is_socks_failure(std::string_view reply) {
  for (uint8_t code :
       {SOCKS_REPLY_HOST_UNREACHABLE, SOCKS_REPLY_COMMAND_NOT_SUPPORTED, SOCKS_REPLY_ADDRESS_NOT_SUPPORTED}) {
    if (reply == as_text(socks_reply(code))) {
      return true;
    }
  }
  return false;
}

bool allowed_answer(uint8_t first, std::string_view answer) {
  if (answer.empty()) {
    return true;
  }
  if (first == SOCKS_VERSION) {
    const std::string_view no_method("\x05\xFF", 2);
    const std::string_view no_auth("\x05\x00", 2);
    if (answer == no_method || answer == no_auth) {
      return true;
    }
    return answer.substr(0, 2) == no_auth && is_socks_failure(answer.substr(2));
  }
  return answer == HTTP_BAD_REQUEST || answer == HTTP_BAD_GATEWAY;
}

std::vector<std::string> seeds() {
  const std::string socks_greeting("\x05\x01\x00", 3);
  return {
      socks_greeting + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10),
      socks_greeting + std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + std::string("\x00\x50", 2),
      socks_greeting + std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + std::string("\x00\x35", 2),
      socks_greeting + std::string("\x05\x02\x00\x01\x01\x02\x03\x04\x00\x16", 10),
      std::string("\x05\x02\x01\x02", 4),
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
      "CONNECT [2001:db8::1]:+8443 HTTP/1.1\r\n\r\n",
      "GET http://example.com/path?q=1 HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n",
      "POST http://user@example.com:8080/ HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      "GET https://example.com/ HTTP/1.1\r\n\r\n",
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("local_proxy", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) {
    return 0;
  }
  Setup& s = setup();
  test::SocketPair pair(test::NO_TIMEOUT);
  UniqueFd client = std::move(pair.a);
  UniqueFd proxy_side = std::move(pair.b);
  if (!write_all(client.get(), std::span<const uint8_t>(data, size))) {
    std::abort();
  }
  ::shutdown(client.get(), SHUT_WR);
  handle_local_client(std::move(proxy_side), s.target, s.counters, s.options);
  const std::string answer = test::read_to_end(client.get());
  if (!allowed_answer(data[0], answer) || s.counters->active_connections.load() != 0) {
    std::abort();
  }
  return 0;
}
