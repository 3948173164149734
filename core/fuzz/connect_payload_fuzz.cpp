// Feeds arbitrary Connect payloads to the parser; an accepted one must re-encode to the same bytes.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/tunnel/server/egress_policy.hpp"

namespace {

std::vector<uint8_t> encode(uint16_t port, const std::string& host) {
  std::vector<uint8_t> out{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  out.insert(out.end(), host.begin(), host.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<std::string> seeds;
  for (const auto& seed : {encode(443, "example.com"), encode(80, "x"), encode(8080, "192.0.2.1"),
                           encode(53, "2001:db8::1"), encode(1, std::string(258, 'h')),
                           encode(65535, "b\xC3\xBC" "cher.example")}) {
    seeds.emplace_back(seed.begin(), seed.end());
  }
  kovra::fuzz::write_fuzz_seeds("connect_payload", seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = kovra::parse_connect_payload(in);
  if (!r) {
    return 0;
  }
  std::vector<uint8_t> again{static_cast<uint8_t>(r->port >> 8), static_cast<uint8_t>(r->port)};
  again.insert(again.end(), r->host.begin(), r->host.end());
  if (r->port == 0 || r->host.empty() || again.size() != size || !std::equal(again.begin(), again.end(), data)) {
    std::abort();
  }
  return 0;
}
