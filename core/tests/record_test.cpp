// Records over real socket pairs: sealing, reading and opening one record, and the cipher state's
// rekey. OpenSSL's ChaCha20-Poly1305 is the independent oracle for the wire format, and b3sum
// produced the rekey vectors.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/record.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"
#include "support/records.hpp"

namespace kovra {
namespace {

using test::ALL_TYPES;
using test::bytes_of;
using test::EPOCH1_KEY_HEX;
using test::EPOCH2_KEY_HEX;
using test::hex;
using test::KEY_A;
using test::KEY_B;
using test::oracle_open;
using test::oracle_seal;
using test::write_raw;
using test::write_sealed;

std::array<uint8_t, 5> data_header(size_t body_len) {
  return {0x17, 0x03, 0x03, static_cast<uint8_t>(body_len >> 8), static_cast<uint8_t>(body_len)};
}

TEST(Record, EveryFrameTypeRoundTripsOverASocket) {
  test::SocketPair fds;
  CipherState send(KEY_A);
  CipherState receive(KEY_A);
  SealedRecord record;
  std::array<uint8_t, 5> header{};
  std::vector<uint8_t> body;
  for (FrameType type : ALL_TYPES) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{300}, MAX_FRAME_PAYLOAD}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " with " + std::to_string(n) + " bytes");
      auto payload = bytes_of(n, static_cast<uint8_t>(type));
      ASSERT_TRUE(seal_frame(send, type, payload, record).ok());
      write_sealed(fds.a.get(), record);
      ASSERT_TRUE(read_record(fds.b.get(), 0x17, MAX_RECORD_BODY, header, body).ok());
      auto opened = open_record(receive, header, body);
      ASSERT_TRUE(opened.ok()) << opened.error().display_text();
      EXPECT_EQ(opened->type, type);
      EXPECT_EQ(hex(opened->payload), hex(payload));
    }
  }
  EXPECT_EQ(send.counter, 44u);
  EXPECT_EQ(receive.counter, 44u);
}

// The body is exactly what a conforming peer produces: nonce = epoch LE + counter LE, AAD =
// 0x02 + header + nonce, plaintext = type, length, payload, padding.
TEST(Record, WireFormatMatchesAnIndependentAead) {
  CipherState state(KEY_B);
  state.epoch = 7;
  state.counter = 0xF1020304;
  SealedRecord record;
  const std::string text = "hello";
  const std::span<const uint8_t> payload = as_bytes(text);

  ASSERT_TRUE(seal_frame(state, FrameType::Data, payload, record).ok());
  EXPECT_EQ(hex(record.header), "1703030018");
  std::vector<uint8_t> inner;
  ASSERT_TRUE(oracle_open(KEY_B, 7, 0xF1020304, record.header, record.body, inner));
  EXPECT_EQ(hex(inner), "040005" + hex(payload));

  ASSERT_TRUE(seal_frame(state, FrameType::Error, payload, record).ok());
  ASSERT_TRUE(oracle_open(KEY_B, 7, 0xF1020305, record.header, record.body, inner));
  EXPECT_EQ(hex(std::span(inner).first(8)), "030005" + hex(payload));
  EXPECT_EQ(record.body.size(), inner.size() + 16);
  EXPECT_EQ(state.counter, 0xF1020306u);
}

TEST(SealFrame, BodySizes) {
  // Data and TunPacket are never padded; control frames take one of three 64-byte steps above
  // ((n + 66) rounded down to 64), capped at a 16384-byte inner plaintext.
  const struct {
    FrameType type;
    size_t payload_len;
    std::set<size_t> body_lens;
  } kCases[] = {
      {FrameType::Data, 0, {19}},
      {FrameType::Data, MAX_FRAME_PAYLOAD, {16400}},
      {FrameType::TunPacket, 1500, {1519}},
      {FrameType::Close, 0, {80, 144, 208}},
      {FrameType::Rekey, 0, {80, 144, 208}},
      {FrameType::Connect, 61, {80, 144, 208}},
      {FrameType::Connect, 62, {144, 208, 272}},
      {FrameType::Error, 16254, {16336, 16400}},
      {FrameType::Ping, MAX_FRAME_PAYLOAD, {16400}},
  };
  CipherState state(KEY_A);
  SealedRecord record;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " with " + std::to_string(c.payload_len) + " bytes");
    auto payload = bytes_of(c.payload_len);
    std::set<size_t> seen;
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(seal_frame(state, c.type, payload, record).ok());
      seen.insert(record.body.size());
      ASSERT_EQ(hex(record.header), hex(data_header(record.body.size())));
    }
    EXPECT_EQ(seen, c.body_lens);
  }
}

TEST(SealFrame, RefusesOversizedPayloadsAndExhaustedCounters) {
  CipherState state(KEY_A);
  SealedRecord record;
  auto big = bytes_of(MAX_FRAME_PAYLOAD + 1);
  for (FrameType type : {FrameType::Data, FrameType::Ping}) {
    auto sealed = seal_frame(state, type, big, record);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), CryptoError::frame_too_large(16382));
  }
  EXPECT_EQ(state.counter, 0u);

  state.counter = MAX_RECORD_COUNTER - 1;
  ASSERT_TRUE(seal_frame(state, FrameType::Data, {}, record).ok());
  auto sealed = seal_frame(state, FrameType::Data, {}, record);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().kind, CryptoErrorKind::NonceExhausted);
  EXPECT_EQ(state.counter, MAX_RECORD_COUNTER);
}

// seal_data seals a payload received into data_area to the very record seal_frame makes of a
// copy, whatever the record held before (a longer or a shorter one).
TEST(SealData, MatchesSealFrameInPlace) {
  SealedRecord in_place;
  SealedRecord copied;
  CipherState a(KEY_A);
  CipherState b(KEY_A);
  for (size_t len : {size_t{0}, size_t{1}, size_t{700}, MAX_FRAME_PAYLOAD, size_t{5}, MAX_FRAME_PAYLOAD}) {
    SCOPED_TRACE(len);
    const auto payload = bytes_of(len, static_cast<uint8_t>(len));
    auto area = data_area(in_place);
    std::copy(payload.begin(), payload.end(), area.begin());
    ASSERT_TRUE(seal_data(a, len, in_place).ok());
    ASSERT_TRUE(seal_frame(b, FrameType::Data, payload, copied).ok());
    EXPECT_EQ(hex(in_place.header), hex(copied.header));
    EXPECT_EQ(hex(in_place.body), hex(copied.body));
    EXPECT_EQ(a.counter, b.counter);
  }
}

TEST(SealData, RefusesOversizedLengthsAndExhaustedCounters) {
  CipherState state(KEY_A);
  SealedRecord record;
  (void)data_area(record);
  auto sealed = seal_data(state, MAX_FRAME_PAYLOAD + 1, record);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), CryptoError::frame_too_large(16382));
  EXPECT_EQ(state.counter, 0u);

  state.counter = MAX_RECORD_COUNTER;
  sealed = seal_data(state, 0, record);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().kind, CryptoErrorKind::NonceExhausted);
  EXPECT_EQ(state.counter, MAX_RECORD_COUNTER);
}

TEST(ReadRecord, ChecksTheHeader) {
  const struct {
    std::array<uint8_t, 5> header;
    uint8_t expected_type;
    size_t max_len;
    bool ok;
  } kCases[] = {
      {{0x17, 0x03, 0x03, 0x00, 0x20}, 0x17, MAX_RECORD_BODY, true},
      {{0x17, 0x03, 0x01, 0x00, 0x20}, 0x17, MAX_RECORD_BODY, true},
      {{0x17, 0x03, 0x03, 0x40, 0x10}, 0x17, MAX_RECORD_BODY, true},  // 16400
      {{0x17, 0x03, 0x02, 0x00, 0x20}, 0x17, MAX_RECORD_BODY, false},
      {{0x17, 0x03, 0x00, 0x00, 0x20}, 0x17, MAX_RECORD_BODY, false},
      {{0x17, 0x02, 0x03, 0x00, 0x20}, 0x17, MAX_RECORD_BODY, false},
      {{0x16, 0x03, 0x03, 0x00, 0x20}, 0x17, MAX_RECORD_BODY, false},
      {{0x17, 0x03, 0x03, 0x00, 0x00}, 0x17, MAX_RECORD_BODY, false},
      {{0x17, 0x03, 0x03, 0x40, 0x11}, 0x17, MAX_RECORD_BODY, false},  // 16401
      // The client's ServerHello read.
      {{0x16, 0x03, 0x03, 0x04, 0x81}, 0x16, 1153, true},
      {{0x16, 0x03, 0x01, 0x04, 0x81}, 0x16, 1153, true},
      {{0x16, 0x03, 0x02, 0x04, 0x81}, 0x16, 1153, false},
      {{0x17, 0x03, 0x03, 0x04, 0x81}, 0x16, 1153, false},
      {{0x16, 0x03, 0x03, 0x04, 0x82}, 0x16, 1153, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(hex(c.header));
    test::SocketPair fds;
    size_t len = (size_t{c.header[3]} << 8) | c.header[4];
    write_raw(fds.a.get(), c.header);
    auto sent = bytes_of(c.ok ? len : 0);
    write_raw(fds.a.get(), sent);
    std::array<uint8_t, 5> header{};
    std::vector<uint8_t> body;
    auto got = read_record(fds.b.get(), c.expected_type, c.max_len, header, body);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hex(header), hex(c.header));
      EXPECT_EQ(hex(body), hex(sent));
    } else {
      EXPECT_EQ(got.error().kind(), TunnelError::Kind::InvalidRecordHeader);
    }
  }
}

TEST(OpenRecord, RefusesBodiesOutsideTheLimits) {
  const struct {
    size_t body_len;
    uint64_t counter;
    CryptoError error;
  } kCases[] = {
      {0, 0, {CryptoErrorKind::AeadFailure}},
      {15, 0, {CryptoErrorKind::AeadFailure}},
      {16401, 0, CryptoError::frame_too_large(16385)},
      {100, MAX_RECORD_COUNTER, {CryptoErrorKind::NonceExhausted}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body_len);
    CipherState state(KEY_A);
    state.counter = c.counter;
    std::vector<uint8_t> body(c.body_len);
    auto opened = open_record(state, data_header(c.body_len), body);
    ASSERT_FALSE(opened.ok());
    ASSERT_EQ(opened.error().kind(), TunnelError::Kind::Crypto);
    EXPECT_EQ(opened.error().crypto_error(), c.error);
    EXPECT_EQ(state.counter, c.counter);
  }
}

TEST(OpenRecord, ForgeryFailsWithoutSpendingTheCounter) {
  CipherState send(KEY_A);
  SealedRecord first;
  SealedRecord second;
  auto payload = bytes_of(40);
  ASSERT_TRUE(seal_frame(send, FrameType::Data, payload, first).ok());
  ASSERT_TRUE(seal_frame(send, FrameType::Close, {}, second).ok());

  CipherState receive(KEY_A);
  const struct {
    const char* name;
    size_t header_byte;  // 5 = none
    size_t body_byte;    // SIZE_MAX = none
  } kTamperings[] = {
      {"tag bit", 5, first.body.size() - 1},
      {"ciphertext bit", 5, 3},
      {"minor version as accepted by read_record", 2, SIZE_MAX},
  };
  for (const auto& t : kTamperings) {
    SCOPED_TRACE(t.name);
    auto header = first.header;
    auto body = first.body;
    if (t.header_byte < 5) {
      header[t.header_byte] ^= 0x02;
    }
    if (t.body_byte != SIZE_MAX) {
      body[t.body_byte] ^= 0x01;
    }
    auto opened = open_record(receive, header, body);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().crypto_error().kind, CryptoErrorKind::AeadFailure);
    EXPECT_EQ(receive.counter, 0u);
  }
  auto opened = open_record(receive, first.header, first.body);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(hex(opened->payload), hex(payload));
  // Out of order: the second record cannot open as the first.
  CipherState fresh(KEY_A);
  auto second_copy = second.body;
  EXPECT_FALSE(open_record(fresh, second.header, second_copy).ok());
  ASSERT_TRUE(open_record(receive, second.header, second.body).ok());
  EXPECT_EQ(receive.counter, 2u);
}

TEST(OpenRecord, ChecksTheAuthenticInnerFrame) {
  const struct {
    std::vector<uint8_t> inner;
    TunnelError::Kind kind;  // Crypto stands for success here
    uint8_t frame_type;
  } kCases[] = {
      {{0x00, 0x00, 0x00}, TunnelError::Kind::UnknownFrameType, 0},
      {{0x0C, 0x00, 0x00}, TunnelError::Kind::UnknownFrameType, 12},
      {{0xFF, 0x00, 0x01, 0xAA}, TunnelError::Kind::UnknownFrameType, 255},
      {{}, TunnelError::Kind::InvalidRecordHeader, 0},
      {{0x04, 0x00}, TunnelError::Kind::InvalidRecordHeader, 0},
      {{0x04, 0x00, 0x02, 0xAA}, TunnelError::Kind::InvalidRecordHeader, 0},
      {{0x04, 0x00, 0x01, 0xAA}, TunnelError::Kind::Crypto, 4},
      {{0x05, 0x00, 0x00, 0x11, 0x22, 0x33}, TunnelError::Kind::Crypto, 5},  // padding is ignored
      {{0x0B, 0x00, 0x00}, TunnelError::Kind::Crypto, 11},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(hex(c.inner));
    auto header = data_header(c.inner.size() + 16);
    auto body = oracle_seal(KEY_B, 3, 9, header, c.inner);
    CipherState state(KEY_B);
    state.epoch = 3;
    state.counter = 9;
    auto opened = open_record(state, header, body);
    EXPECT_EQ(state.counter, 10u);  // authentic, so the nonce is spent either way
    if (c.kind == TunnelError::Kind::Crypto) {
      ASSERT_TRUE(opened.ok()) << opened.error().display_text();
      EXPECT_EQ(static_cast<uint8_t>(opened->type), c.frame_type);
      EXPECT_EQ(hex(opened->payload), hex(std::span(c.inner).subspan(3, c.inner[2])));
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind(), c.kind);
      EXPECT_EQ(opened.error().frame_type(), c.frame_type);
    }
  }
}

TEST(CipherState, RekeyFollowsTheDeriveKeyChain) {
  CipherState state(KEY_A);
  state.counter = REKEY_AFTER_RECORDS;
  ASSERT_TRUE(state.rekey().ok());
  EXPECT_EQ(hex(state.key.bytes()), EPOCH1_KEY_HEX);
  EXPECT_EQ(hex(state.cipher_key.bytes()), hex(state.key.bytes()));
  EXPECT_EQ(state.epoch, 1u);
  EXPECT_EQ(state.counter, 0u);
  ASSERT_TRUE(state.rekey().ok());
  EXPECT_EQ(hex(state.key.bytes()), EPOCH2_KEY_HEX);
  EXPECT_EQ(state.epoch, 2u);

  state.epoch = 0xFFFFFFFF;
  auto last = state.rekey();
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().kind, CryptoErrorKind::NonceExhausted);
  EXPECT_EQ(hex(state.key.bytes()), EPOCH2_KEY_HEX);
}

}  // namespace
}  // namespace kovra
