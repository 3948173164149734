#include "kovra/tunnel/server/egress_policy.hpp"

#include <algorithm>
#include <array>

namespace kovra {
namespace {

bool in_prefix(const Ipv4Bytes& a, uint32_t net, unsigned prefix_len) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  const uint32_t mask = prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - prefix_len);
  return (v & mask) == net;
}

constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

struct Ipv4Range {
  uint32_t net;
  unsigned prefix_len;
};

constexpr Ipv4Range NON_GLOBAL_IPV4[] = {
    {ipv4(0, 0, 0, 0), 8},        // this network
    {ipv4(10, 0, 0, 0), 8},       // private
    {ipv4(172, 16, 0, 0), 12},    // private
    {ipv4(192, 168, 0, 0), 16},   // private
    {ipv4(100, 64, 0, 0), 10},    // shared address space
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link-local
    {ipv4(192, 0, 0, 0), 24},     // protocol assignments, anycast relays included
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved and broadcast
};

bool on_deny_list(const std::vector<IpAddress>& deny, const IpAddress& address) {
  const IpAddress wanted = address.unmapped();
  return std::any_of(deny.begin(), deny.end(),
                     [&wanted](const IpAddress& entry) { return entry.unmapped() == wanted; });
}

}  // namespace

bool is_global_ipv4(const Ipv4Bytes& a) {
  return std::none_of(std::begin(NON_GLOBAL_IPV4), std::end(NON_GLOBAL_IPV4),
                      [&a](const Ipv4Range& r) { return in_prefix(a, r.net, r.prefix_len); });
}

bool is_global_address(const IpAddress& address) {
  if (address.is_v4()) {
    return is_global_ipv4(address.v4_bytes());
  }
  const Ipv6Bytes& b = address.v6_bytes();
  std::array<uint16_t, 8> g;
  for (size_t i = 0; i < g.size(); ++i) {
    g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  }
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (first_five_zero && g[5] == 0xFFFF) {
    return is_global_ipv4({b[12], b[13], b[14], b[15]});
  }
  // ::, ::1 and the deprecated IPv4-compatible ::/96 all fall in one test.
  if (first_five_zero && g[5] == 0) {
    return false;
  }
  if (g[0] >= 0xFF00) {
    return false;
  }
  if (g[0] == 0x0064 && g[1] == 0xFF9B && (g[2] == 0 || g[2] == 1)) {
    return false;
  }
  if (g[0] == 0x0100 && g[1] == 0 && g[2] == 0 && g[3] == 0) {
    return false;
  }
  if (g[0] == 0x2002) {
    return false;
  }
  if (g[0] == 0x2001) {
    return g[1] != 0 && g[1] != 0x0DB8;
  }
  if ((g[0] & 0xFE00) == 0xFC00) {
    return false;
  }
  if (g[0] >= 0xFE80) {
    return false;
  }
  return true;
}

bool may_dial(const IpAddress& destination, const std::vector<IpAddress>& deny) {
  return is_global_address(destination) && !on_deny_list(deny, destination);
}

void add_listener_to_deny_list(std::vector<IpAddress>& deny, const IpAddress& listener) {
  const IpAddress local = listener.unmapped();
  if (local.is_v4()) {
    const Ipv4Bytes a = local.v4_bytes();
    if (a == Ipv4Bytes{0, 0, 0, 0} || a[0] == 127) {
      return;
    }
  } else {
    const Ipv6Bytes& b = local.v6_bytes();
    const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) {
      return;
    }
  }
  if (!on_deny_list(deny, local)) {
    deny.push_back(local);
  }
}

}  // namespace kovra
