#include "kovra/tunnel/server/tun_packet.hpp"

#include <algorithm>

#include "kovra/tunnel/server/egress_policy.hpp"

namespace kovra {
namespace {

constexpr uint8_t IPV4_NO_OPTIONS = 0x45;
constexpr uint8_t IP_PROTO_ICMP = 1;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr size_t ICMP_HEADER_LEN = 8;

uint16_t read_u16_at(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

void write_u16_at(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// ipv4_length checks the header rules both the echo responder and the router require, and
// returns the packet's total length L when they hold.
std::optional<size_t> ipv4_length(std::span<const uint8_t> packet) {
  if (packet.size() < IPV4_HEADER_LEN || packet[0] != IPV4_NO_OPTIONS) {
    return std::nullopt;
  }
  const size_t total = read_u16_at(packet, 2);
  if (total < IPV4_HEADER_LEN || total > MAX_TUN_PACKET_LEN || total > packet.size() || packet[8] == 0) {
    return std::nullopt;
  }
  return total;
}

bool is_pool_address(const Ipv4Bytes& a) { return a[0] == TUN_GATEWAY[0] && a[1] == TUN_GATEWAY[1]; }

}  // namespace

std::array<uint8_t, TUN_CONFIG_LEN> tun_config_payload(const Ipv4Bytes& client) {
  return {client[0],
          client[1],
          client[2],
          client[3],
          TUN_GATEWAY[0],
          TUN_GATEWAY[1],
          TUN_GATEWAY[2],
          TUN_GATEWAY[3],
          TUN_PREFIX_LEN,
          static_cast<uint8_t>(TUN_MTU >> 8),
          static_cast<uint8_t>(TUN_MTU & 0xFF)};
}

void write_icmp_checksums(std::span<uint8_t> packet) {
  const std::span<uint8_t> message = packet.first(read_u16_at(packet, 2)).subspan(IPV4_HEADER_LEN);
  write_u16_at(packet, 10, 0);
  write_u16_at(packet, 10, internet_checksum(packet.first(IPV4_HEADER_LEN)));
  write_u16_at(message, 2, 0);
  write_u16_at(message, 2, internet_checksum(message));
}

std::vector<uint8_t> echo_request_packet(const Ipv4Bytes& source, const Ipv4Bytes& destination, size_t total_len) {
  std::vector<uint8_t> p(total_len);
  p[0] = IPV4_NO_OPTIONS;
  write_u16_at(p, 2, static_cast<uint16_t>(total_len));
  p[8] = TUN_REPLY_TTL;
  p[9] = IP_PROTO_ICMP;
  std::copy(source.begin(), source.end(), p.begin() + 12);
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  p[IPV4_HEADER_LEN] = ICMP_ECHO_REQUEST;
  write_u16_at(p, IPV4_HEADER_LEN + 6, 1);
  for (size_t i = IPV4_HEADER_LEN + ICMP_HEADER_LEN; i < total_len; ++i) {
    p[i] = static_cast<uint8_t>(i - IPV4_HEADER_LEN - ICMP_HEADER_LEN);
  }
  write_icmp_checksums(p);
  return p;
}

uint16_t internet_checksum(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    sum += static_cast<uint64_t>((bytes[i] << 8) | bytes[i + 1]);
  }
  if (i < bytes.size()) {
    sum += static_cast<uint64_t>(bytes[i]) << 8;
  }
  while (sum >> 16 != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

std::optional<std::vector<uint8_t>> answer_echo_request(std::span<const uint8_t> packet, size_t n) {
  if (n > packet.size()) {
    return std::nullopt;
  }
  const std::span<const uint8_t> in = packet.first(n);
  const std::optional<size_t> total = ipv4_length(in);
  if (!total) {
    return std::nullopt;
  }
  // Only an unfragmented datagram carries the whole echo request; don't-fragment is fine.
  const bool fragment = (in[6] & 0x3F) != 0 || in[7] != 0;
  if (fragment || *total < IPV4_HEADER_LEN + ICMP_HEADER_LEN || in[9] != IP_PROTO_ICMP || in[20] != ICMP_ECHO_REQUEST ||
      in[21] != 0) {
    return std::nullopt;
  }

  std::vector<uint8_t> reply(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*total));
  std::span<uint8_t> r(reply);
  r[8] = TUN_REPLY_TTL;
  std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
  r[IPV4_HEADER_LEN] = ICMP_ECHO_REPLY;
  r[IPV4_HEADER_LEN + 1] = 0;
  write_icmp_checksums(r);
  return reply;
}

TunPacketRoute classify_tun_packet(std::span<const uint8_t> packet, const Ipv4Bytes& own, bool client_to_client,
                                   bool has_sink) {
  TunPacketRoute route;
  const std::optional<size_t> total = ipv4_length(packet);
  if (!total || !std::equal(own.begin(), own.end(), packet.begin() + 12)) {
    return route;
  }
  const Ipv4Bytes destination{packet[16], packet[17], packet[18], packet[19]};
  const std::span<const uint8_t> body = packet.first(*total);
  if (destination == TUN_GATEWAY) {
    if (auto reply = answer_echo_request(body, body.size())) {
      route.action = TunPacketAction::ReplyToSelf;
      route.reply = std::move(*reply);
    }
    return route;
  }
  if (is_pool_address(destination)) {
    if (client_to_client) {
      route.action = TunPacketAction::ForwardToClient;
      route.destination = destination;
      route.packet = body;
    }
    return route;
  }
  if (has_sink && is_global_address(IpAddress::v4(destination))) {
    route.action = TunPacketAction::ToSink;
    route.destination = destination;
    route.packet = body;
  }
  return route;
}

}  // namespace kovra
