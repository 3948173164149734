#pragma once
// IPv4 ICMP packets for the TUN tests, built and checked here without the code under test: its
// checksums and echo replies are held against this independent sum.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kovra/tunnel/server/tun_packet.hpp"

namespace kovra::test {

// ones_sum is the folded 16-bit ones'-complement sum; a block that carries its own valid
// checksum sums to 0xFFFF.
inline uint16_t ones_sum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<uint32_t>(bytes[i]) << 8;
    if (i + 1 < bytes.size()) {
      sum += bytes[i + 1];
    }
  }
  while (sum > 0xFFFF) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

inline void put_checksum(std::vector<uint8_t>& p, size_t at, size_t from, size_t to) {
  p[at] = 0;
  p[at + 1] = 0;
  const uint16_t c = static_cast<uint16_t>(~ones_sum(std::span<const uint8_t>(p).subspan(from, to - from)));
  p[at] = static_cast<uint8_t>(c >> 8);
  p[at + 1] = static_cast<uint8_t>(c);
}

struct PacketSpec {
  Ipv4Bytes source{10, 77, 0, 2};
  Ipv4Bytes destination = TUN_GATEWAY;
  size_t total_len = 84;
  uint8_t flags_high = 0x40;  // don't-fragment: still answered
  uint8_t icmp_type = 8;
  size_t trailing_len = 0;  // bytes after the total length, which the server must ignore
};

// ipv4_icmp builds an option-free IPv4 ICMP packet whose bytes after the header count
// 0, 1, 2, ..., with valid header and ICMP checksums.
inline std::vector<uint8_t> ipv4_icmp(const PacketSpec& s) {
  std::vector<uint8_t> p(s.total_len + s.trailing_len);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(s.total_len >> 8);
  p[3] = static_cast<uint8_t>(s.total_len);
  p[4] = 0x12;  // identification
  p[5] = 0x34;
  p[6] = s.flags_high;
  p[8] = 17;  // TTL
  p[9] = 1;   // ICMP
  std::copy(s.source.begin(), s.source.end(), p.begin() + 12);
  std::copy(s.destination.begin(), s.destination.end(), p.begin() + 16);
  for (size_t i = 20; i < s.total_len; ++i) {
    p[i] = static_cast<uint8_t>(i - 20);
  }
  put_checksum(p, 10, 0, 20);
  if (s.total_len >= 28) {
    p[20] = s.icmp_type;
    p[21] = 0;
    p[24] = 0xBE;  // identifier
    p[25] = 0xEF;
    p[26] = 0x00;  // sequence number
    p[27] = 0x07;
    put_checksum(p, 22, 20, s.total_len);
  }
  for (size_t i = 0; i < s.trailing_len; ++i) {
    p[s.total_len + i] = 0xEE;
  }
  return p;
}

}  // namespace kovra::test
