// The Connect and Error payloads, as both sides read and write them.

#include "kovra/tunnel/frame_payloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"

namespace kovra {
namespace {

using test::hex;

// Also supplies payloads the parser must refuse, such as port 0 or an empty host.
std::vector<uint8_t> payload(uint16_t port, std::string_view host) {
  return encode_connect_payload(port, as_bytes(host));
}

// The port takes two big-endian bytes and the host follows with no length of its own: 443 is
// 0x01bb, then 'x' is 0x78.
TEST(EncodeConnectPayload, PortThenHost) {
  EXPECT_EQ(hex(payload(443, "x")), "01bb78");
  EXPECT_EQ(hex(payload(0x1234, "a.b")), "1234612e62");
}

// The host must be well-formed UTF-8 of 1 to 258 bytes, and the port must not be 0. A zero byte
// inside the host is accepted.
TEST(ParseConnectPayload, Cases) {
  const struct {
    std::vector<uint8_t> payload;
    bool ok;
    const char* host;
    uint16_t port;
  } kCases[] = {
      {payload(443, "x"), true, "x", 443},
      {payload(80, "example.com"), true, "example.com", 80},
      {payload(65535, " spaced host "), true, " spaced host ", 65535},
      {payload(1,
               "b\xC3\xBC"
               "cher.example"),
       true,
       "b\xC3\xBC"
       "cher.example",
       1},
      {payload(8080, "\xF0\x9F\x98\x80"), true, "\xF0\x9F\x98\x80", 8080},
      {payload(443, std::string(258, 'h')), true, nullptr, 443},
      {payload(443, std::string(259, 'h')), false, nullptr, 0},
      {payload(443, ""), false, nullptr, 0},
      {{0x01}, false, nullptr, 0},
      {{}, false, nullptr, 0},
      {payload(0, "example.com"), false, nullptr, 0},
      {payload(443, "bad\xFF"), false, nullptr, 0},
      {payload(443, "\xC0\xAF"), false, nullptr, 0},          // overlong '/'
      {payload(443, "\xE0\x80\xAF"), false, nullptr, 0},      // overlong, three bytes
      {payload(443, "\xED\xA0\x80"), false, nullptr, 0},      // a surrogate
      {payload(443, "\xF4\x90\x80\x80"), false, nullptr, 0},  // above U+10FFFF
      {payload(443, "ab\xC3"), false, nullptr, 0},            // cut short
      {payload(443, "\xE2\x82"), false, nullptr, 0},          // cut short
      {payload(443, "\x80"), false, nullptr, 0},              // a lone continuation
      {payload(443, std::string("a\0b", 3)), true, nullptr, 443},
  };
  for (const auto& c : kCases) {
    // The size includes the two port bytes, so a host of 258 bytes shows as 260.
    SCOPED_TRACE(c.payload.size());
    auto r = parse_connect_payload(c.payload);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), TunnelError::Kind::InvalidTarget);
      continue;
    }
    EXPECT_EQ(r->port, c.port);
    // Built from the raw bytes with their length, so a host cut at the zero byte in "a\0b" would
    // fail here.
    EXPECT_EQ(r->host, std::string(c.payload.begin() + 2, c.payload.end()));
    // Accepted rows with a null host rely on the comparison above alone.
    if (c.host != nullptr) {
      EXPECT_EQ(r->host, c.host);
    }
  }
}

// Each byte that is not valid UTF-8 here gives way to U+FFFD, the bytes ef bf bd, while the text
// around it stays. An empty payload gives an empty text.
TEST(ErrorText, KeepsUtf8AndReplacesTheRest) {
  EXPECT_EQ(error_text(error_payload("upstream connect failed")), "upstream connect failed");
  EXPECT_EQ(error_text(error_payload("bad \xff byte")), "bad \xef\xbf\xbd byte");
  EXPECT_EQ(error_text({}), "");
}

}  // namespace
}  // namespace kovra
