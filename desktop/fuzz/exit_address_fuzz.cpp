// Fuzzes the exit-address parser (exit_address_text) on arbitrary trace documents. The answer is
// never empty; it is the fallback text or starts with an address read from an "ip=" line; and
// a document that is valid UTF-8 (the only kind the probe hands over) gives valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection_workers.hpp"
#include "fuzz_seeds.hpp"
#include "kovra/transport/base/text.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds(
      "exit_address",
      {"fl=1\nh=example.com\nip=203.0.113.9\nts=1700000000.1\nvisit_scheme=https\nloc=NL\ntls=TLSv1.3\n",
       "ip=2001:db8::7\r\nloc=\r\n", "ip= \u3000198.51.100.4\u3000 \nloc=\u00c5land\n", "loc=DE\nip=\n",
       "ip\nloc\n=\n"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view trace(reinterpret_cast<const char*>(data), size);
  const std::string text = kovra::app::exit_address_text(trace);
  if (text.empty()) {
    std::abort();
  }
  if (text != kovra::app::EXIT_IP_FALLBACK && trace.find("ip=") == std::string_view::npos) {
    std::abort();
  }
  if (kovra::is_valid_utf8(trace) && !kovra::is_valid_utf8(text)) {
    std::abort();
  }
  return 0;
}
