#pragma once
// What a local program asks the local proxy for: the CONNECT target text, and HTTP request
// heads with the rewrite of plain "http://" requests. The replies the proxy sends live here too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra {

inline constexpr size_t HTTP_HEAD_MAX_LEN = 12288;
inline constexpr std::string_view HTTP_BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view HTTP_BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view HTTP_CONNECTION_ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";

inline constexpr uint8_t SOCKS_VERSION = 0x05;
inline constexpr uint8_t SOCKS_METHOD_NO_AUTH = 0x00;
inline constexpr uint8_t SOCKS_CMD_CONNECT = 0x01;
inline constexpr uint8_t SOCKS_ATYP_IPV4 = 0x01;
inline constexpr uint8_t SOCKS_ATYP_DOMAIN = 0x03;
inline constexpr uint8_t SOCKS_ATYP_IPV6 = 0x04;
inline constexpr uint8_t SOCKS_REPLY_SUCCEEDED = 0x00;
inline constexpr uint8_t SOCKS_REPLY_HOST_UNREACHABLE = 0x05;
inline constexpr uint8_t SOCKS_REPLY_COMMAND_NOT_SUPPORTED = 0x07;
inline constexpr uint8_t SOCKS_REPLY_ADDRESS_NOT_SUPPORTED = 0x08;
inline constexpr size_t SOCKS_REPLY_LEN = 10;

// socks_reply is a SOCKS5 reply to a request: after the method choice every reply carries the
// code and a zero IPv4 address and port.
constexpr std::array<uint8_t, SOCKS_REPLY_LEN> socks_reply(uint8_t code) {
  return {SOCKS_VERSION, code, 0x00, SOCKS_ATYP_IPV4, 0, 0, 0, 0, 0, 0};
}

// Authority is the host and port of a link's authority; an IPv6 host is without its brackets.
struct Authority {
  std::string host;
  uint16_t port = 0;
};

// The port of a plain "http://" target that names none.
inline constexpr uint16_t HTTP_DEFAULT_PORT = 80;

// parse_authority reads "host", "host:port" (split at the last ':'), "[v6]" or "[v6]:port".
// A port, when there is one, must be 1..65535; `default_port` stands in for a missing one. The
// host may come back empty; user information is the caller's to refuse.
std::optional<Authority> parse_authority(std::string_view authority, uint16_t default_port);

// parse_connect_target reads "host:port" or "[v6]:port" (trimmed; port 1..65535, one optional
// '+'), or returns nothing.
std::optional<std::pair<std::string, uint16_t>> parse_connect_target(std::string_view text);

// HttpProxyRequest is an HTTP request head read as a proxy request.
struct HttpProxyRequest {
  bool is_connect = false;  // CONNECT: answer 200 and relay; otherwise send `forward_head` first
  std::string host;
  uint16_t port = 0;
  std::string forward_head;  // the rewritten head of a plain request; empty for CONNECT
};

// parse_http_proxy_request reads a complete head (ending in CR LF CR LF, valid UTF-8). It
// returns nothing for a request the proxy closes without a reply: a bad CONNECT target, a
// target that is not "http://", user information, or a bad port.
std::optional<HttpProxyRequest> parse_http_proxy_request(std::string_view head);

}  // namespace kovra
