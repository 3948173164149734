// Fuzzes the frame parsing of open_record. The input is taken as an inner plaintext and sealed
// under a fixed key first, since only authentic records reach the parser. A frame that opens is
// sealed again with seal_frame and must open to the same type and payload.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/crypto/aead.hpp"
#include "kovra/transport/record.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"

namespace {

constexpr std::array<uint8_t, 32> KEY = {7, 7, 7};

std::vector<std::string> seeds() {
  // Inner plaintexts as seal_frame lays them out: type, length, payload, padding.
  std::vector<std::string> out;
  auto frame = [](uint8_t type, const std::string& payload, size_t padding) {
    std::string inner;
    inner += static_cast<char>(type);
    inner += static_cast<char>(payload.size() >> 8);
    inner += static_cast<char>(payload.size() & 0xFF);
    inner += payload;
    inner += std::string(padding, '\x5a');
    return inner;
  };
  out.push_back(frame(1, kovra::fuzz::connect_seed(443, "example.org"), 48));
  out.push_back(frame(2, "", 61));
  out.push_back(frame(3, "target refused", 47));
  out.push_back(frame(4, std::string(1000, 'd'), 0));
  out.push_back(frame(9, kovra::fuzz::as_seed(kovra::tun_config_payload({10, 77, 0, 2})), 50));
  out.push_back(frame(11, "", 125));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("record", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  if (size > MAX_INNER_PLAINTEXT + 1) {
    return 0;
  }
  std::vector<uint8_t> body(data, data + size);
  body.resize(size + RECORD_TAG_LEN);
  std::array<uint8_t, RECORD_HEADER_LEN> header = {0x17, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8),
                                                   static_cast<uint8_t>(body.size())};
  std::array<uint8_t, aead::NONCE_LEN> nonce{};
  std::array<uint8_t, 18> aad{0x02};
  std::copy(header.begin(), header.end(), aad.begin() + 1);
  aead::seal(KEY, nonce, aad, std::span(body).first(size), std::span(body).last<RECORD_TAG_LEN>());

  CipherState state(KEY);
  auto opened = open_record(state, header, body);
  if (state.counter != 1) {
    std::abort();  // every record here is authentic, so its nonce is spent
  }
  if (!opened.ok()) {
    return 0;
  }
  const auto* inner_end = body.data() + size;
  if (opened->payload.data() != body.data() + FRAME_HEADER_LEN ||
      opened->payload.data() + opened->payload.size() > inner_end) {
    std::abort();
  }
  CipherState send(KEY);
  CipherState receive(KEY);
  SealedRecord again;
  std::vector<uint8_t> payload(opened->payload.begin(), opened->payload.end());
  if (!seal_frame(send, opened->type, payload, again).ok()) {
    std::abort();
  }
  auto reopened = open_record(receive, again.header, again.body);
  if (!reopened.ok() || reopened->type != opened->type ||
      !std::equal(payload.begin(), payload.end(), reopened->payload.begin(), reopened->payload.end())) {
    std::abort();
  }
  return 0;
}
