// Fuzzes parse_access_key on arbitrary bytes. A link that parses is rebuilt from its fields and
// must parse again to the same fields.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/uri/access_key.hpp"
#include "support/hex.hpp"

namespace {

// build_link writes a link for the given fields. The name goes first: a link's end is trimmed
// of white space, and a name may end in some.
std::string build_link(std::string_view server, const std::string* name, std::span<const uint8_t> pub,
                       std::span<const uint8_t> psk) {
  std::string link = "kovra://" + std::string(server) + "?";
  if (name != nullptr) {
    link += "name=" + *name + "&";
  }
  link += "pub=" + kovra::test::hex(pub) + "&psk=" + kovra::test::hex(psk);
  return link;
}

bool same_fields(const kovra::AccessKey& a, const kovra::AccessKey& b) {
  return a.server == b.server && a.name == b.name &&
         std::memcmp(a.server_public_key.data(), b.server_public_key.data(), 32) == 0 &&
         std::memcmp(a.psk.data(), b.psk.data(), 32) == 0;
}

std::vector<std::string> seeds() {
  std::vector<uint8_t> pub(32);
  std::vector<uint8_t> psk(32);
  for (size_t i = 0; i < 32; ++i) {
    pub[i] = static_cast<uint8_t>(i * 7 + 1);
    psk[i] = static_cast<uint8_t>(0xFF - i * 5);
  }
  const std::string name = "Frankfurt \u00b7 DE \U0001F512";
  const std::string valid = build_link("vpn.example.com:443", &name, pub, psk);
  std::string upper_hex = build_link("203.0.113.7:+8443", nullptr, pub, psk);
  for (char& c : upper_hex) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  std::vector<std::string> out = {
      valid,
      " \n" + build_link("[2001:db8::1]:443///", nullptr, pub, psk) + "\u3000",
      upper_hex,
      build_link("2001:db8::1:51820", &name, pub, psk) + "&&junk&name=&pub",
      // Near misses, one check each.
      "KOVRA" + valid.substr(5),
      build_link("user@vpn.example.com:443", nullptr, pub, psk),
      build_link("[]:443", nullptr, pub, psk),
      build_link("vpn.example.com:65536", nullptr, pub, psk),
      build_link("vpn.example.com:0", nullptr, pub, psk),
      valid.substr(0, valid.size() - 1),
      "kovra://vpn.example.com:443?name=x&psk=" + kovra::test::hex(psk),
      "kovra://vpn.example.com:443",
  };
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("access_key", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kovra::as_text(std::span<const uint8_t>(data, size));
  auto key = kovra::parse_access_key(text);
  if (!key) {
    // Every refusal has its text.
    if (key.error().display_text().empty()) {
      std::abort();
    }
    return 0;
  }
  const std::string rebuilt =
      build_link(key->server, key->name ? &*key->name : nullptr, key->server_public_key.bytes(), key->psk.bytes());
  auto again = kovra::parse_access_key(rebuilt);
  if (!again || !same_fields(*key, *again)) {
    std::abort();
  }
  if (key->name && (!kovra::is_valid_utf8(*key->name) || key->name->empty())) {
    std::abort();
  }
  kovra::drop_access_key(std::move(*key));
  return 0;
}
