// Fuzzes the directory scan (parse_directory) and json_string_field on arbitrary text. The first
// line of the input is the key looked up in the rest. Every entry kept has an id and a country,
// no field holds a double quote, only a complete entry is online, and a field's value is a view
// into the object it was read from.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/directory.hpp"
#include "fuzz_seeds.hpp"

namespace {

bool has_quote(const std::string& s) { return s.find('"') != std::string::npos; }

std::vector<std::string> seeds() {
  const std::string pub(64, 'a');
  return {
      "id\n{\"version\":1,\"servers\":[{\"id\":\"fra-1\",\"code\":\"DE\",\"country\":\"Germany\",\"city\":"
      "\"Frankfurt\",\"host\":\"fra.example.net:443\",\"pub\":\"" +
          pub +
          "\",\"status\":\"online\"},"
          "{\"id\":\"ams-2\",\"country\":\"Netherlands\",\"status\":\"offline\"}]}",
      "country\n{\"servers\": [ { \"id\" : \"x\" , \"country\":\"\u00c9ire\" } , {\"country\":\"no id\"} ] }",
      "host\n\"servers\"{\"id\":\"a\",\"country\":\"b\",\"host\":\"[2001:db8::1]:443\",\"pub\":\"" + pub +
          "\",\"status\":\"online\"}{\"id\":\"c\",\"country\":\"d\",\"nested\":{\"id\":\"e\"}}",
      "status\n{\"servers\":[{\"id\":\"unterminated",
      "id\n{\"id\":\"before servers\",\"country\":\"x\"}",
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("directory", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::app;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view key = input.substr(0, std::min(newline, input.size()));
  const std::string_view document = newline == std::string_view::npos ? input : input.substr(newline + 1);

  if (auto value = json_string_field(document, key)) {
    if (value->data() < document.data() || value->data() + value->size() > document.data() + document.size() ||
        value->find('"') != std::string_view::npos) {
      std::abort();
    }
  }
  const std::vector<ServerEntry> entries = parse_directory(document);
  if (entries.size() > MAX_DIRECTORY_ENTRIES) {
    std::abort();
  }
  for (const ServerEntry& e : entries) {
    if (e.id.empty() || e.country.empty() || has_quote(e.id) || has_quote(e.code) || has_quote(e.country) ||
        has_quote(e.city) || has_quote(e.host) || has_quote(e.pub) || e.ping_ms) {
      std::abort();
    }
    if (e.online && (e.host.empty() || e.pub.size() != 64)) {
      std::abort();
    }
  }
  return 0;
}
