// Feeds arbitrary Connect payloads to the parser; an accepted one must re-encode to the same bytes.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/tunnel/frame_payloads.hpp"

// Seeds are written once at start-up through the same encoder the check relies on; each input is
// then parsed on its own, with no state kept between runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using kovra::fuzz::connect_seed;
  // The last host is split into two literals because a hex escape would otherwise take in the "c"
  // after \xBC.
  kovra::fuzz::write_fuzz_seeds(
      "connect_payload", {connect_seed(443, "example.com"), connect_seed(80, "x"), connect_seed(8080, "192.0.2.1"),
                          connect_seed(53, "2001:db8::1"), connect_seed(1, std::string(258, 'h')),
                          connect_seed(65535,
                                       "b\xC3\xBC"
                                       "cher.example")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = kovra::parse_connect_payload(in);
  if (!r) {
    return 0;
  }
  const std::vector<uint8_t> again = kovra::encode_connect_payload(r->port, kovra::as_bytes(r->host));
  // Sizes are compared before std::equal, which reads again.size() bytes from data and would
  // overrun a shorter input.
  if (r->port == 0 || r->host.empty() || again.size() != size || !std::equal(again.begin(), again.end(), data)) {
    std::abort();
  }
  return 0;
}
