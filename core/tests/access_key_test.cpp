#include "kovra/uri/access_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kovra/transport/base/text.hpp"
#include "support/freed_blocks.hpp"
#include "support/hex.hpp"

namespace kovra {
namespace {

const std::string PUB_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string PSK_HEX = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string OTHER_HEX = std::string(64, 'e');
const std::string KEYS = "pub=" + PUB_HEX + "&psk=" + PSK_HEX;

using test::hex;
using test::unhex;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

using Kind = UriError::Kind;

TEST(ParseAccessKey, Cases) {
  const std::string ok_host = "kovra://example.com:443?";
  const struct {
    std::string link;
    std::optional<Kind> error;  // nullopt: the link parses
    std::string want;           // the error's display text, or the parsed server
    std::optional<std::string> name = std::nullopt;
    std::string pub_hex = PUB_HEX;
  } kCases[] = {
      // Trimming and the scheme.
      {" \t\n" + ok_host + KEYS + "\r\n ", {}, "example.com:443"},
      {"\u3000\u00a0" + ok_host + KEYS + "\u2028\u0085", {}, "example.com:443"},
      {"KOVRA://example.com:443?" + KEYS, Kind::BadScheme, "URI must start with kovra://"},
      {"kovra:/", Kind::BadScheme, "URI must start with kovra://"},
      {"", Kind::BadScheme, "URI must start with kovra://"},
      {"https://example.com:443?" + KEYS, Kind::BadScheme, "URI must start with kovra://"},
      // No query at all reports the missing key, not the authority.
      {"kovra://example.com:443", Kind::MissingParameter, "URI missing parameter 'pub'"},
      {"kovra://", Kind::MissingParameter, "URI missing parameter 'pub'"},
      // The authority.
      {"kovra://example.com:443///?" + KEYS, {}, "example.com:443"},
      {"kovra://///?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://user@example.com:443?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://exa mple.com:443?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://exa\u00a0mple.com:443?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://example.com:443 ?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://:443?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://example.com?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://[]:443?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://[::1]?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://[::1]443?" + KEYS, Kind::MissingHostPort, "URI missing host:port"},
      {"kovra://[2001:db8::1]:8443?" + KEYS, {}, "[2001:db8::1]:8443"},
      {"kovra://[a]:b]:80?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://2001:db8::1:8443?" + KEYS, {}, "2001:db8::1:8443"},
      // The port.
      {"kovra://example.com:+443?" + KEYS, {}, "example.com:+443"},
      {"kovra://example.com:00080?" + KEYS, {}, "example.com:00080"},
      {"kovra://example.com:65535?" + KEYS, {}, "example.com:65535"},
      {"kovra://example.com:1?" + KEYS, {}, "example.com:1"},
      {"kovra://example.com:0?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:000?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:65536?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:99999999999999999999?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:+?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:++443?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:-443?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:4a3?" + KEYS, Kind::InvalidPort, "URI has invalid port"},
      {"kovra://example.com:0?name=x", Kind::InvalidPort, "URI has invalid port"},
      // The keys.
      {ok_host + "pub=&psk=" + PSK_HEX, Kind::KeyError, "URI key error: invalid 32-byte hex key"},
      {ok_host + "pub=" + PUB_HEX.substr(1) + "&psk=" + PSK_HEX, Kind::KeyError,
       "URI key error: invalid 32-byte hex key"},
      {ok_host + "pub=" + PUB_HEX + "0&psk=" + PSK_HEX, Kind::KeyError, "URI key error: invalid 32-byte hex key"},
      {ok_host + "pub=" + PUB_HEX + "&psk=" + PSK_HEX.substr(2) + "zz", Kind::KeyError,
       "URI key error: invalid 32-byte hex key"},
      {ok_host + "pub=" + PUB_HEX + "&psk=" + PSK_HEX + "%20", Kind::KeyError,
       "URI key error: invalid 32-byte hex key"},
      {ok_host + "pub=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F&psk=" + PSK_HEX,
       {},
       "example.com:443"},
      // White space around a key's digits is the hex decoder's to trim.
      {ok_host + "pub=\t" + PUB_HEX + " &psk=" + PSK_HEX, {}, "example.com:443"},
      {ok_host + "pub=" + OTHER_HEX + "&psk=" + PSK_HEX + "&pub=" + PUB_HEX, {}, "example.com:443"},
      {ok_host + "pub=" + PUB_HEX + "&psk=" + OTHER_HEX + "&psk=" + PSK_HEX, {}, "example.com:443"},
      {ok_host + "pub=" + PUB_HEX + "&pub=&psk=" + PSK_HEX, Kind::KeyError, "URI key error: invalid 32-byte hex key"},
      {ok_host + "PUB=" + PUB_HEX + "&psk=" + PSK_HEX, Kind::MissingParameter, "URI missing parameter 'pub'"},
      {ok_host + "name=x", Kind::MissingParameter, "URI missing parameter 'pub'"},
      {ok_host + "psk=" + PSK_HEX, Kind::MissingParameter, "URI missing parameter 'pub'"},
      {ok_host + "pub=" + PUB_HEX, Kind::MissingParameter, "URI missing parameter 'psk'"},
      {ok_host + "pub=zz&name=x", Kind::KeyError, "URI key error: invalid 32-byte hex key"},
      // Query pieces and the name.
      {ok_host + "&&pub" + "&" + KEYS + "&&psk&=x&", {}, "example.com:443"},
      {ok_host + KEYS + "&name=", {}, "example.com:443"},
      {ok_host + KEYS + "&name=Frankfurt%20DE", {}, "example.com:443", "Frankfurt%20DE"},
      {ok_host + KEYS + "&name=a=b", {}, "example.com:443", "a=b"},
      {ok_host + "name=first&" + KEYS + "&name=second&name=", {}, "example.com:443", "second"},
      {ok_host + KEYS + "&name=" + repeat("abcd", 10), {}, "example.com:443", repeat("abcd", 8)},
      {ok_host + KEYS + "&name=" + repeat("\u00e9\U0001F512\u4e2dz", 10),
       {},
       "example.com:443",
       repeat("\u00e9\U0001F512\u4e2dz", 8)},
      {ok_host + KEYS + "&name=" + repeat("x", 31) + "\U0001F512\U0001F512",
       {},
       "example.com:443",
       repeat("x", 31) + "\U0001F512"},
      {ok_host + KEYS +
           "&name=a\xFF"
           "b\xF0\x9F\x92",
       {},
       "example.com:443",
       "a\uFFFDb\uFFFD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    auto key = parse_access_key(c.link);
    if (c.error) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().kind(), *c.error);
      EXPECT_EQ(key.error().display_text(), c.want);
      if (*c.error == Kind::KeyError) {
        EXPECT_EQ(key.error().crypto_error().kind, CryptoErrorKind::InvalidHexKey);
      }
      continue;
    }
    ASSERT_TRUE(key.ok()) << key.error().display_text();
    EXPECT_EQ(key->server, c.want);
    EXPECT_EQ(key->name, c.name);
    EXPECT_EQ(hex(key->server_public_key.bytes()), hex(decode_hex_key(c.pub_hex)->bytes()));
    EXPECT_EQ(hex(key->psk.bytes()), PSK_HEX);
  }
}

TEST(ParseAccessKey, MissingParameterCarriesTheKey) {
  auto no_pub = parse_access_key("kovra://h:1?psk=" + PSK_HEX);
  ASSERT_FALSE(no_pub.ok());
  EXPECT_EQ(no_pub.error().parameter(), "pub");
  auto no_psk = parse_access_key("kovra://h:1?pub=" + PUB_HEX);
  ASSERT_FALSE(no_psk.ok());
  EXPECT_EQ(no_psk.error().parameter(), "psk");
}

TEST(DecodeHexKey, Cases) {
  const struct {
    std::string text;
    bool ok;
  } kCases[] = {
      {std::string(64, 'a'), true},
      {" " + std::string(64, 'F') + "\n", true},
      {"\u2003" + std::string(32, 'A') + std::string(32, '9') + "\u205f", true},
      {"0aB1" + std::string(60, 'c'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(62, 'a') + "zz", false},
      {std::string(62, 'a') + "g0", false},
      {std::string(31, 'a') + " " + std::string(32, 'a'), false},
      {std::string(62, 'a') + "0x", false},
      {std::string(63, 'a') + "/", false},  // the bytes next to the digit and letter ranges
      {std::string(63, 'a') + ":", false},
      {std::string(63, 'a') + "@", false},
      {std::string(63, 'a') + "G", false},
      {std::string(63, 'a') + "`", false},
      {std::string(63, 'a') + "\xC1", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto key = decode_hex_key(c.text);
    EXPECT_EQ(key.ok(), c.ok);
    if (!key.ok()) {
      EXPECT_EQ(key.error().kind, CryptoErrorKind::InvalidHexKey);
    }
  }
  // Every byte value: only the 22 hex digits decode, each to its own value, high nibble first.
  size_t digits = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string text = std::string(62, '0') + static_cast<char>(b) + "f";
    auto key = decode_hex_key(text);
    const bool is_digit = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    ASSERT_EQ(key.ok(), is_digit) << b;
    if (key.ok()) {
      ++digits;
      const int value = b <= '9' ? b - '0' : (b | 0x20) - 'a' + 10;
      EXPECT_EQ(key->bytes()[31], value * 16 + 15) << b;
    }
  }
  EXPECT_EQ(digits, 22u);
}

AccessKey parse_ok(const std::string& link) {
  auto key = parse_access_key(link);
  EXPECT_TRUE(key.ok());
  return std::move(key.value());
}

TEST(AccessKeyWipe, MoveLeavesTheSourceEmptyAndZeroed) {
  AccessKey key = parse_ok("kovra://h:1?" + KEYS + "&name=short");
  AccessKey moved(std::move(key));
  EXPECT_EQ(moved.server, "h:1");
  EXPECT_EQ(moved.name, "short");
  EXPECT_TRUE(key.server.empty());
  EXPECT_FALSE(key.name.has_value());
  EXPECT_EQ(hex(key.server_public_key.bytes()), std::string(64, '0'));
  EXPECT_EQ(hex(key.psk.bytes()), std::string(64, '0'));

  AccessKey assigned = parse_ok("kovra://other:2?" + KEYS);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.server, "h:1");
  EXPECT_EQ(hex(assigned.psk.bytes()), PSK_HEX);
  EXPECT_TRUE(moved.server.empty());
  EXPECT_EQ(hex(moved.psk.bytes()), std::string(64, '0'));
}

// Runs `drop` and counts the heap blocks freed meanwhile: how many there were and how many were
// not all zero. Without the allocator hook (sanitizer builds) it only runs `drop`.
struct Frees {
  size_t blocks;
  size_t dirty;
};
// inspect_frees counts the heap blocks `drop` frees and those of them not all zero; it has
// nothing to say under a sanitizer, whose allocator it cannot see into.
template <class F>
std::optional<Frees> inspect_frees(F drop) {
  Frees counted{0, 0};
  {
    test::InspectFrees look([&counted](std::span<const unsigned char> block) {
      ++counted.blocks;
      counted.dirty += std::any_of(block.begin(), block.end(), [](unsigned char b) { return b != 0; }) ? 1u : 0u;
    });
    drop();
  }
  if (!test::CAN_INSPECT_FREES) {
    return std::nullopt;
  }
  return counted;
}

TEST(AccessKeyWipe, DropFreesOnlyZeroedStorage) {
  // Both texts are longer than a string's inline buffer, so each has a heap block of its own.
  AccessKey key = parse_ok("kovra://a-rather-long-host-name.example.com:443?" + KEYS +
                           "&name=Frankfurt am Main \U0001F512 edge node");
  ASSERT_TRUE(key.name.has_value());
  key.server.reserve(200);  // spare capacity is wiped too
  const auto frees = inspect_frees([&] { drop_access_key(std::move(key)); });
  if (frees) {
    EXPECT_EQ(frees->blocks, 2u);
    EXPECT_EQ(frees->dirty, 0u);
  }
  EXPECT_TRUE(key.server.empty());
  EXPECT_EQ(hex(key.psk.bytes()), std::string(64, '0'));

  // The check itself sees an ordinary string's text when it is freed unwiped.
  auto plain = std::make_unique<std::string>("a-rather-long-host-name.example.com:443");
  const auto plain_frees = inspect_frees([&] { plain.reset(); });
  if (plain_frees) {
    EXPECT_EQ(plain_frees->blocks, 2u);  // the text and the string object
    EXPECT_GE(plain_frees->dirty, 1u);
  }
}

TEST(AccessKeyWipe, ReplaceServerWipesTheOldText) {
  AccessKey key = parse_ok("kovra://a-rather-long-host-name.example.com:443?" + KEYS);
  const auto frees = inspect_frees([&] { key.replace_server("a-much-longer-replacement-host.example.net:8443"); });
  if (frees) {
    EXPECT_EQ(frees->blocks, 1u);
    EXPECT_EQ(frees->dirty, 0u);
  }
  EXPECT_EQ(key.server, "a-much-longer-replacement-host.example.net:8443");
  key.replace_server(key.server);  // a view into the text it replaces
  EXPECT_EQ(key.server, "a-much-longer-replacement-host.example.net:8443");
}

TEST(Text, TrimWhiteSpace) {
  const struct {
    std::string text;
    std::string want;
  } kCases[] = {
      {"\t\n\v\f\r x \t\n\v\f\r ", "x"},
      {"\u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000", "x y"},
      {"\u200bx\u180e", "\u200bx\u180e"},  // zero-width space and Mongolian vowel separator are not White_Space
      {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes stop the trim
      {" \xE2\x80", "\xE2\x80"},           // a cut-off U+2028 is not white space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.want);
  }
  EXPECT_TRUE(contains_white_space("a\u2009b"));
  EXPECT_FALSE(contains_white_space("a\u200bb\xE2\x80"));
}

TEST(Text, Utf8Validity) {
  const struct {
    std::string text;
    bool valid;
  } kCases[] = {
      {"plain", true},
      {"\u00e9\u4e2d\U0001F512\U0010FFFF", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF0\x9F\x94", false},      // cut off
      {"\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Text, LossyDecodeAndPrefix) {
  const struct {
    std::string bytes;
    std::string want;
  } kCases[] = {
      {"\xFF", "\uFFFD"},
      {"ok \u00e9", "ok \u00e9"},
      // Each maximal invalid subpart is one replacement; a byte that cannot continue it starts anew.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xE0\x80", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x94"
       "x",
       "\uFFFDx"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.want);
  }
  const uint8_t frame_payload[] = {'n', 'o', 0xFF};
  EXPECT_EQ(decode_utf8_lossy(std::span<const uint8_t>(frame_payload)), "no\uFFFD");
  EXPECT_EQ(utf8_prefix("a\u00e9\U0001F512z", 3), "a\u00e9\U0001F512");
  EXPECT_EQ(utf8_prefix("a\xF0\x9F\x94"
                        "bc",
                        2),
            "a\xF0\x9F\x94");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("ab", 0), "");
}

}  // namespace
}  // namespace kovra
