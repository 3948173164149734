#pragma once
// The server's egress policy: which destinations count as the public Internet, and the
// listener's own address on the deny list.

#include <vector>

#include "kovra/tunnel/server/ip_address.hpp"

namespace kovra {

// is_global_ipv4 is false for the unspecified, private, shared, loopback, link-local, protocol
// assignment, documentation, benchmarking, multicast and reserved ranges, true otherwise.
bool is_global_ipv4(const Ipv4Bytes& a);

// is_global_address applies is_global_ipv4 to IPv4 and IPv4-mapped IPv6 addresses and the
// IPv6 special-purpose ranges to the rest.
bool is_global_address(const IpAddress& address);

// Wherever the policy compares addresses, an IPv4-mapped IPv6 address counts as the IPv4 address
// it carries: a socket dials ::ffff:a.b.c.d as a.b.c.d.

// may_dial is the policy's verdict on one destination: a global address that no entry of `deny`
// names.
bool may_dial(const IpAddress& destination, const std::vector<IpAddress>& deny);

// add_listener_to_deny_list appends the server's own listening address to `deny` unless it is a
// wildcard or loopback address or `deny` already holds it; a mapped address goes in as IPv4.
void add_listener_to_deny_list(std::vector<IpAddress>& deny, const IpAddress& local);

}  // namespace kovra
