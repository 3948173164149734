// ByteReader, the one cursor over untrusted bytes: every read either takes exactly what it asked
// for or fails and leaves the cursor where it was, however large the count it is handed.

#include "kovra/transport/base/byte_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace kovra {
namespace {

enum class Read { U8, U16, U64, Bytes, Array4, Prefixed };

// take makes one read of `read`'s kind and writes what it got into `got`: a number in decimal,
// bytes in hex.
bool take(ByteReader& r, Read read, size_t n, std::string& got) {
  switch (read) {
    case Read::U8: {
      uint8_t v = 0;
      const bool ok = r.read_u8(v);
      got = std::to_string(v);
      return ok;
    }
    case Read::U16: {
      uint16_t v = 0;
      const bool ok = r.read_u16_be(v);
      got = std::to_string(v);
      return ok;
    }
    case Read::U64: {
      uint64_t v = 0;
      const bool ok = r.read_u64_be(v);
      got = std::to_string(v);
      return ok;
    }
    case Read::Bytes: {
      std::span<const uint8_t> out;
      const bool ok = r.read_bytes(n, out);
      got = ok ? test::hex(out) : "";
      return ok;
    }
    case Read::Array4: {
      static const std::array<uint8_t, 4> none{};
      std::span<const uint8_t, 4> out(none);
      const bool ok = r.read_array(out);
      got = ok ? test::hex(out) : "";
      return ok;
    }
    case Read::Prefixed: {
      ByteReader body;
      const bool ok = r.read_u16_prefixed(body);
      got = ok ? test::hex(body.rest()) : "";
      return ok;
    }
  }
  return false;
}

TEST(ByteReader, EachReadTakesWhatItAsksForOrNothing) {
  const std::string bytes_256(512, 'a');
  const struct {
    const char* name;
    std::string input;  // hex
    Read read;
    size_t n;  // for Bytes
    bool ok;
    std::string got;
    size_t left;  // after a read that succeeded; a failed one leaves the whole input
  } kCases[] = {
      {"u8", "ab01", Read::U8, 0, true, "171", 1},
      {"u8 of nothing", "", Read::U8, 0, false, "", 0},
      {"u16 is big-endian", "010203", Read::U16, 0, true, "258", 1},
      {"u16 of one byte", "01", Read::U16, 0, false, "", 0},
      {"u64 is big-endian", "0102030405060708ff", Read::U64, 0, true, "72623859790382856", 1},
      {"u64 of seven bytes", "01020304050607", Read::U64, 0, false, "", 0},
      {"bytes, all that is left", "a1a2a3", Read::Bytes, 3, true, "a1a2a3", 0},
      {"bytes, none", "a1", Read::Bytes, 0, true, "", 1},
      {"bytes, one more than is left", "a1a2a3", Read::Bytes, 4, false, "", 0},
      // Counts whose sum with the position or the remainder wraps around.
      {"bytes, SIZE_MAX", "a1a2a3", Read::Bytes, SIZE_MAX, false, "", 0},
      {"bytes, SIZE_MAX - 2", "a1a2a3", Read::Bytes, SIZE_MAX - 2, false, "", 0},
      {"bytes, half the address space", "a1a2a3", Read::Bytes, SIZE_MAX / 2 + 1, false, "", 0},
      {"array", "01020304ff", Read::Array4, 0, true, "01020304", 1},
      {"array of three bytes", "010203", Read::Array4, 0, false, "", 0},
      {"prefixed", "0003abcdef11", Read::Prefixed, 0, true, "abcdef", 1},
      {"prefixed, empty body", "0000ee", Read::Prefixed, 0, true, "", 1},
      {"prefixed, the length's high byte", "0100" + bytes_256, Read::Prefixed, 0, true, bytes_256, 0},
      {"prefixed, body cut short", "0003abcd", Read::Prefixed, 0, false, "", 0},
      {"prefixed, length cut short", "00", Read::Prefixed, 0, false, "", 0},
      {"prefixed, the largest length of two bytes", "ffff00", Read::Prefixed, 0, false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> input = test::unhex(c.input);
    ByteReader r(input);
    std::string got;
    ASSERT_EQ(take(r, c.read, c.n, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.got);
      EXPECT_EQ(r.remaining(), c.left);
    } else {
      EXPECT_EQ(r.remaining(), input.size());
      EXPECT_EQ(r.rest().data(), input.data());
    }
    EXPECT_EQ(r.empty(), r.remaining() == 0);
  }
}

// A parse chains its reads and takes the pieces in order; each piece is a view into the input.
TEST(ByteReader, ChainedReadsWalkTheInputInOrder) {
  const std::vector<uint8_t> input = test::unhex(
      "07"
      "0002cafe"
      "00000000000001f4"
      "beef");
  ByteReader r(input);
  uint8_t version = 0;
  ByteReader name;
  uint64_t count = 0;
  std::span<const uint8_t> tail;
  ASSERT_TRUE(r.read_u8(version) && r.read_u16_prefixed(name) && r.read_u64_be(count) && r.read_bytes(2, tail));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(version, 7);
  EXPECT_EQ(test::hex(name.rest()), "cafe");
  EXPECT_EQ(name.rest().data(), input.data() + 3);
  EXPECT_EQ(count, 500u);
  EXPECT_EQ(test::hex(tail), "beef");
  EXPECT_EQ(tail.data(), input.data() + 13);
  // The body of a prefixed read is a cursor of its own, bounded by its length.
  uint16_t inside = 0;
  EXPECT_TRUE(name.read_u16_be(inside));
  EXPECT_EQ(inside, 0xcafe);
  EXPECT_FALSE(name.read_u8(version));
}

}  // namespace
}  // namespace kovra
