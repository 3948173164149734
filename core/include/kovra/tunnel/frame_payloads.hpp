#pragma once
// The payloads of the control frames both sides read and write: the destination a Connect frame
// asks for, and the text an Error frame carries.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/tunnel_error.hpp"

namespace kovra {

inline constexpr size_t CONNECT_PORT_LEN = 2;
inline constexpr size_t CONNECT_HOST_MAX_LEN = 258;
inline constexpr size_t CONNECT_PAYLOAD_MIN_LEN = CONNECT_PORT_LEN + 1;
inline constexpr size_t CONNECT_PAYLOAD_MAX_LEN = CONNECT_PORT_LEN + CONNECT_HOST_MAX_LEN;

// The texts a server's Error frame carries when it cannot serve a Connect; a client tells from
// them whether the server refused one destination or could not be used at all.
inline constexpr std::string_view ERROR_DNS_FAILED = "DNS resolution failed";
inline constexpr std::string_view ERROR_EGRESS_PROHIBITED = "target address prohibited by egress security policy";
inline constexpr std::string_view ERROR_UPSTREAM_FAILED = "upstream connect failed";
inline constexpr std::string_view ERROR_EXPECTED_CONNECT = "expected Connect or TunAttach frame";

// ConnectTarget is the destination a Connect frame names: host text as sent, and port.
struct ConnectTarget {
  std::string host;
  uint16_t port = 0;
};

// encode_connect_payload lays out a Connect frame: the big-endian port, then the host bytes as
// given. It checks nothing; parse_connect_payload is what decides whether a server accepts it.
std::vector<uint8_t> encode_connect_payload(uint16_t port, std::span<const uint8_t> host);

// parse_connect_payload reads a Connect frame: a big-endian port that is not 0, then a host
// of 1 to 258 bytes of valid UTF-8, taken as it stands. Anything else is InvalidTarget.
TunnelResult<ConnectTarget> parse_connect_payload(std::span<const uint8_t> payload);

// error_payload is an Error frame's payload: the text's bytes, nothing around them.
inline std::span<const uint8_t> error_payload(std::string_view text) { return as_bytes(text); }

// error_text reads an Error payload back as text; bytes that are not UTF-8 become U+FFFD.
std::string error_text(std::span<const uint8_t> payload);

}  // namespace kovra
