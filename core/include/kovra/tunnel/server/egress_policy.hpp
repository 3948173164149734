#pragma once
// The server's egress policy: which destinations count as the public Internet, the Connect
// frame's destination payload, and the listener's own address on the deny list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kovra/transport/tunnel_error.hpp"
#include "kovra/tunnel/server/ip_address.hpp"

namespace kovra {

inline constexpr size_t CONNECT_PAYLOAD_MIN_LEN = 3;
inline constexpr size_t CONNECT_PAYLOAD_MAX_LEN = 260;

// is_global_ipv4 is false for the unspecified, private, shared, loopback, link-local, protocol
// assignment, documentation, benchmarking, multicast and reserved ranges, true otherwise.
bool is_global_ipv4(const Ipv4Bytes& a);

// is_global_address applies is_global_ipv4 to IPv4 and IPv4-mapped IPv6 addresses and the
// IPv6 special-purpose ranges to the rest.
bool is_global_address(const IpAddress& address);

// ConnectTarget is the destination a Connect frame names: host text as sent, and port.
struct ConnectTarget {
  std::string host;
  uint16_t port = 0;
};

// parse_connect_payload reads a Connect frame: a big-endian port that is not 0, then a host
// of 1 to 258 bytes of valid UTF-8, taken as it stands. Anything else is InvalidTarget.
TunnelResult<ConnectTarget> parse_connect_payload(std::span<const uint8_t> payload);

// add_listener_to_deny_list appends the server's own listening address to `deny` unless it is a
// wildcard or loopback address or `deny` already holds it.
void add_listener_to_deny_list(std::vector<IpAddress>& deny, const IpAddress& local);

}  // namespace kovra
