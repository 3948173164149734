#pragma once
// The loopback self-test: an echo service, a tunnel server with one fresh user and a local proxy,
// all in this process on 127.0.0.1, and two client exchanges through the proxy. The exchanges
// take their ports, so they also run against a proxy and an echo service started elsewhere.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/client_app.hpp"
#include "kovra/transport/tunnel_error.hpp"

namespace kovra::app {

inline constexpr std::string_view SOCKS5_MESSAGE = "KOVRA-v2 TLS-framed ML-KEM-768 + X25519 SOCKS5 OK!";
inline constexpr std::string_view HTTP_MESSAGE = "KOVRA-v2 HTTP CONNECT over ML-KEM-768 OK!";
inline constexpr const char* SELF_TEST_USER = "selftest";

// The reasons an exchange fails on the proxy's answer rather than on the socket.
inline constexpr const char* SOCKS5_GREETING_FAILED = "SOCKS5 greeting failed";
inline constexpr const char* SOCKS5_CONNECT_FAILED = "SOCKS5 CONNECT failed";
inline constexpr const char* SOCKS5_ECHO_MISMATCH = "SOCKS5 echo mismatch";
inline constexpr const char* HTTP_CONNECT_FAILED = "HTTP CONNECT failed";
inline constexpr const char* HTTP_ECHO_MISMATCH = "HTTP CONNECT echo mismatch";

// socks5_exchange connects to the proxy on 127.0.0.1:`proxy_port`, asks it for 127.0.0.1:`echo_port`
// over SOCKS5 and checks that SOCKS5_MESSAGE comes back unchanged. A wrong answer is a Remote
// error with one of the reasons above; a socket failure (5 s time-outs included) is an Io error.
TunnelStatus socks5_exchange(uint16_t proxy_port, uint16_t echo_port);

// http_connect_exchange does the same with an HTTP CONNECT request and HTTP_MESSAGE.
TunnelStatus http_connect_exchange(uint16_t proxy_port, uint16_t echo_port);

// self_test_text is the one result line: PASS with the bytes echoed, or "FAIL: " and the error.
std::string self_test_text(const TunnelStatus& outcome);

// self_test_worker is the job: run_self_test's line into `result`, then `busy` cleared.
void self_test_worker(ResultMailbox result, BusyFlag busy);

// run_self_test starts the three services, runs both exchanges and returns the result line. On
// success it stops the services and waits for their threads; on failure it stops them without
// waiting. The server secret and the psk are wiped before it returns.
std::string run_self_test();

}  // namespace kovra::app
