// Feeds arbitrary client packets to the TUN packet rules. Whatever comes out must stay inside the
// input, and an echo reply must be a well-formed reply of the same length.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const kovra::Ipv4Bytes client{10, 77, 0, 2};
  std::vector<std::string> seeds;
  for (const auto& seed : {kovra::echo_request_packet(client, kovra::TUN_GATEWAY, 84),
                           kovra::echo_request_packet(client, kovra::TUN_GATEWAY, 28),
                           kovra::echo_request_packet(client, {10, 77, 3, 4}, 60),
                           kovra::echo_request_packet(client, {8, 8, 8, 8}, 100)}) {
    seeds.emplace_back(seed.begin(), seed.end());
  }
  kovra::fuzz::write_fuzz_seeds("tun_packet", seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Use the first source address in the input as the session's own address when there is one.
  const kovra::Ipv4Bytes own =
      size >= 16 ? kovra::Ipv4Bytes{data[12], data[13], data[14], data[15]} : kovra::Ipv4Bytes{10, 77, 0, 2};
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
