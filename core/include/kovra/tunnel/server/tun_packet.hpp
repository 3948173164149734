#pragma once
// The IPv4 side of full-device (TUN) sessions: the addressing the server hands out, the
// checksum, the gateway's echo replies and the rules that decide where a client's packet goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kovra/tunnel/server/ip_address.hpp"

namespace kovra {

inline constexpr Ipv4Bytes TUN_GATEWAY{10, 77, 0, 1};
inline constexpr uint8_t TUN_PREFIX_LEN = 16;
inline constexpr uint16_t TUN_MTU = 1380;
inline constexpr size_t TUN_CONFIG_LEN = 11;
inline constexpr size_t IPV4_HEADER_LEN = 20;
inline constexpr size_t MAX_TUN_PACKET_LEN = 1500;
inline constexpr uint8_t TUN_REPLY_TTL = 64;

// tun_config_payload is the TunConfig frame body: the client's address, the gateway, the
// prefix length and the MTU.
std::array<uint8_t, TUN_CONFIG_LEN> tun_config_payload(const Ipv4Bytes& client);

// internet_checksum is the RFC 1071 checksum of `bytes`: the ones' complement of the folded sum
// of big-endian 16-bit words, an odd last byte taken as a word's high byte.
uint16_t internet_checksum(std::span<const uint8_t> bytes);

// write_icmp_checksums fills in both checksums of an option-free IPv4 ICMP packet of at least
// 28 bytes: the header's over the first 20 bytes and the ICMP message's over the rest of its
// total length, each computed with its own field at zero.
void write_icmp_checksums(std::span<uint8_t> packet);

// echo_request_packet is an echo request of `total_len` bytes (28 to 1500) from `source` to
// `destination`, as a client pings the gateway: TTL 64, identifier 0, sequence 1, data bytes
// counting up from 0, both checksums right. answer_echo_request is its counterpart.
std::vector<uint8_t> echo_request_packet(const Ipv4Bytes& source, const Ipv4Bytes& destination, size_t total_len);

// answer_echo_request builds the gateway's echo reply to the first `n` bytes of `packet`: an
// unfragmented, option-free IPv4 ICMP echo request (type 8, code 0) of 28 to 1500 bytes with
// a TTL. The reply has the same length, TTL 64, the addresses swapped and fresh checksums.
// Anything else, or n beyond the packet, gives none.
std::optional<std::vector<uint8_t>> answer_echo_request(std::span<const uint8_t> packet, size_t n);

// TunPacketAction is what becomes of one packet a client sent.
enum class TunPacketAction : uint8_t {
  Drop,             // malformed, spoofed, unanswered or unroutable
  ReplyToSelf,      // `reply` goes back to the sending session
  ForwardToClient,  // `packet` goes to the session leasing `destination`
  ToSink,           // `packet` goes to the packet sink
};

// TunPacketRoute is the outcome of classify_tun_packet and what it carries.
struct TunPacketRoute {
  TunPacketAction action = TunPacketAction::Drop;
  Ipv4Bytes destination{};
  // The first total-length bytes of the input (ForwardToClient, ToSink); it points into the
  // input, so it lives as long as that does.
  std::span<const uint8_t> packet;
  std::vector<uint8_t> reply;  // ReplyToSelf only
};

// classify_tun_packet applies the session's packet rules to one packet a client sent from
// `own`: it must be an option-free IPv4 packet of 20 to 1500 bytes (bytes beyond its total
// length are ignored) with a TTL and `own` as its source. Pings to the gateway are answered;
// other pool addresses are reached only with `client_to_client`; global addresses go to the
// sink when `has_sink`.
TunPacketRoute classify_tun_packet(std::span<const uint8_t> packet, const Ipv4Bytes& own, bool client_to_client,
                                   bool has_sink);

}  // namespace kovra
