#pragma once
// A tunnel server that may dial loopback and a local proxy in front of it, as a connection has
// them, both on 127.0.0.1 with ports from the OS: requests sent to the proxy go through the whole
// protocol.

#include "support/tunnel_harness.hpp"

namespace kovra::test {

// LoopbackTunnel is the server and the proxy; both stop when it is destroyed, the proxy first.
class LoopbackTunnel {
 public:
  uint16_t proxy_port() const { return proxy_.port; }
  uint64_t bytes_down() const { return proxy_.counters->bytes_down.load(); }

 private:
  Key psk_ = random_key();
  TestServer server_{setup_with_user("speed", psk_)};
  TestProxy proxy_{server_.address(), server_.public_key, psk_};
};

}  // namespace kovra::test
