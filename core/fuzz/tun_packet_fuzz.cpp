// Feeds arbitrary client packets to the TUN packet rules. Whatever comes out must stay inside the
// input, and an echo reply must be a well-formed reply of the same length.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"

namespace {

// echo_request builds a valid ping of `total` bytes, its checksums filled by internet_checksum.
std::vector<uint8_t> echo_request(size_t total, const kovra::Ipv4Bytes& src, const kovra::Ipv4Bytes& dst) {
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 1;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 8;
  for (size_t i = 28; i < total; ++i) {
    p[i] = static_cast<uint8_t>(i);
  }
  const uint16_t icmp = kovra::internet_checksum(std::span(p).subspan(20));
  p[22] = static_cast<uint8_t>(icmp >> 8);
  p[23] = static_cast<uint8_t>(icmp);
  const uint16_t header = kovra::internet_checksum(std::span(p).first(20));
  p[10] = static_cast<uint8_t>(header >> 8);
  p[11] = static_cast<uint8_t>(header);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const kovra::Ipv4Bytes client{10, 77, 0, 2};
  std::vector<std::string> seeds;
  for (const auto& seed : {echo_request(84, client, kovra::TUN_GATEWAY), echo_request(28, client, kovra::TUN_GATEWAY),
                           echo_request(60, client, {10, 77, 3, 4}), echo_request(100, client, {8, 8, 8, 8})}) {
    seeds.emplace_back(seed.begin(), seed.end());
  }
  kovra::fuzz::write_fuzz_seeds("tun_packet", seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Use the first source address in the input as the session's own address when there is one.
  const kovra::Ipv4Bytes own = size >= 16 ? kovra::Ipv4Bytes{data[12], data[13], data[14], data[15]}
                                          : kovra::Ipv4Bytes{10, 77, 0, 2};
  const bool flag = size > 0 && (data[size - 1] & 1) != 0;
  kovra::TunPacketRoute route = kovra::classify_tun_packet(in, own, flag, !flag);
  if (!route.packet.empty() && (route.packet.data() != data || route.packet.size() > size)) {
    std::abort();
  }
  if (auto reply = kovra::answer_echo_request(in, size)) {
    const size_t total = (size_t{data[2]} << 8) | data[3];
    if (reply->size() != total || (*reply)[8] != kovra::TUN_REPLY_TTL || (*reply)[20] != 0 ||
        kovra::internet_checksum(std::span(*reply).first(20)) != 0 ||
        kovra::internet_checksum(std::span(*reply).subspan(20)) != 0) {
      std::abort();
    }
  }
  return 0;
}
