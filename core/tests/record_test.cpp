// Records and sessions over real socket pairs. OpenSSL's ChaCha20-Poly1305 is the independent
// oracle for the wire format, and b3sum produced the rekey vectors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/record.hpp"
#include "kovra/transport/session.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

using test::hex;
using test::unhex;

std::array<uint8_t, 32> key_from(uint8_t first) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(first + i);
  }
  return key;
}

const std::array<uint8_t, 32> KEY_A = key_from(0);   // 00 01 .. 1f
const std::array<uint8_t, 32> KEY_B = key_from(32);  // 20 21 .. 3f

// b3sum --derive-key "KOVRA-v2-symmetric-rekey" over KEY_A, then over that result.
const std::string EPOCH1_KEY_HEX = "9705c4b41973e82118911c22c9dc31fa644a720ae2a87fdf67481e08d0afee55";
const std::string EPOCH2_KEY_HEX = "d14a29ab36cac1fd98242701baa2a1c867cbfdf5d91de56026aab9432cb5aae3";

std::array<uint8_t, 32> key_from_hex(const std::string& text) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return v;
}

// A client and a server session joined by a socket pair, each sending under its own key.
struct SessionPair {
  TunnelSession client;
  TunnelSession server;
};

SessionPair session_pair() {
  test::SocketPair fds;
  return {TunnelSession(CipherState(KEY_A), CipherState(KEY_B), std::move(fds.a)),
          TunnelSession(CipherState(KEY_B), CipherState(KEY_A), std::move(fds.b))};
}

std::array<uint8_t, 12> nonce_of(uint32_t epoch, uint64_t counter) {
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data(), &epoch, 4);  // the test hosts are little-endian
  std::memcpy(n.data() + 4, &counter, 8);
  return n;
}

std::array<uint8_t, 18> aad_of(std::span<const uint8_t> header, std::span<const uint8_t, 12> nonce) {
  std::array<uint8_t, 18> aad{0x02};
  std::memcpy(aad.data() + 1, header.data(), 5);
  std::memcpy(aad.data() + 6, nonce.data(), 12);
  return aad;
}

// oracle_seal seals `inner` the way a conforming peer would, without the code under test.
std::vector<uint8_t> oracle_seal(std::span<const uint8_t, 32> key, uint32_t epoch, uint64_t counter,
                                 std::span<const uint8_t> header, std::span<const uint8_t> inner) {
  auto nonce = nonce_of(epoch, counter);
  auto aad = aad_of(header, nonce);
  std::vector<uint8_t> body(inner.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  if (!inner.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, body.data(), &len, inner.data(), static_cast<int>(inner.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, body.data() + inner.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, body.data() + inner.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return body;
}

// oracle_open returns the inner plaintext, or nothing when the tag does not verify.
bool oracle_open(std::span<const uint8_t, 32> key, uint32_t epoch, uint64_t counter, std::span<const uint8_t> header,
                 std::span<const uint8_t> body, std::vector<uint8_t>& inner) {
  auto nonce = nonce_of(epoch, counter);
  auto aad = aad_of(header, nonce);
  size_t n = body.size() - 16;
  inner.assign(n, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (n == 0 || EVP_DecryptUpdate(ctx, inner.data(), &len, body.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(body.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, inner.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::array<uint8_t, 5> data_header(size_t body_len) {
  return {0x17, 0x03, 0x03, static_cast<uint8_t>(body_len >> 8), static_cast<uint8_t>(body_len)};
}

void write_raw(int fd, std::span<const uint8_t> bytes) { ASSERT_TRUE(write_all(fd, bytes).ok()); }

void write_sealed(int fd, const SealedRecord& record) {
  write_raw(fd, record.header);
  write_raw(fd, record.body);
}

constexpr FrameType ALL_TYPES[] = {FrameType::Connect, FrameType::ConnectOk, FrameType::Error,     FrameType::Data,
                                   FrameType::Close,   FrameType::Ping,      FrameType::Pong,      FrameType::TunAttach,
                                   FrameType::TunConfig, FrameType::TunPacket, FrameType::Rekey};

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

TEST(Session, FramesRoundTripInBothDirections) {
  const size_t fds_before = test::open_fd_count();
  {
    auto [client, server] = session_pair();
    for (FrameType type : ALL_TYPES) {
      if (type == FrameType::Rekey) {
        continue;  // sent only by the rekeying itself
      }
      for (size_t n : {size_t{0}, size_t{17}, MAX_FRAME_PAYLOAD}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " with " + std::to_string(n) + " bytes");
        auto payload = bytes_of(n, static_cast<uint8_t>(n));
        ASSERT_TRUE(send_frame(client, type, payload).ok());
        auto got = recv_frame(server);
        ASSERT_TRUE(got.ok()) << got.error().display_text();
        EXPECT_EQ(got->type, type);
        EXPECT_EQ(hex(got->payload), hex(payload));

        ASSERT_TRUE(send_frame(server, type, payload).ok());
        got = recv_frame(client);
        ASSERT_TRUE(got.ok()) << got.error().display_text();
        EXPECT_EQ(got->type, type);
        EXPECT_EQ(hex(got->payload), hex(payload));
      }
    }
    EXPECT_EQ(client.send_state().counter, 30u);
    EXPECT_EQ(server.receive_state().counter, 30u);
  }
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

// expect_records_across_rekey reads the three records a writer sends for payloads `a` and `b`
// when its first send is the last record of epoch 0: `a`, the Rekey, then `b` under the next key.
void expect_records_across_rekey(int fd, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const auto epoch1_key = key_from_hex(EPOCH1_KEY_HEX);
  const struct {
    std::span<const uint8_t, 32> key;
    uint32_t epoch;
    uint64_t counter;
    std::string inner_prefix;
  } kRecords[] = {
      {KEY_A, 0, REKEY_AFTER_RECORDS - 1, "040005" + hex(a)},
      {KEY_A, 0, REKEY_AFTER_RECORDS, "0b0000"},
      {epoch1_key, 1, 0, "040006" + hex(b)},
  };
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.inner_prefix);
    std::array<uint8_t, 5> header{};
    std::vector<uint8_t> body;
    ASSERT_TRUE(read_record(fd, 0x17, MAX_RECORD_BODY, header, body).ok());
    std::vector<uint8_t> inner;
    ASSERT_TRUE(oracle_open(r.key, r.epoch, r.counter, header, body, inner));
    EXPECT_EQ(hex(inner).substr(0, r.inner_prefix.size()), r.inner_prefix);
  }
}

// Sending past 1,048,576 records puts a Rekey record on the wire, sealed as the last record of
// the old epoch; the data that follows is under the derived key, counter 0.
TEST(Session, RekeyRecordOnTheWire) {
  test::SocketPair fds;
  SessionWriter writer(CipherState(KEY_A), std::move(fds.a));
  writer.state().counter = REKEY_AFTER_RECORDS - 1;
  auto a = bytes_of(5, 1);
  auto b = bytes_of(6, 2);
  ASSERT_TRUE(send_frame(writer, FrameType::Data, a).ok());
  ASSERT_TRUE(send_frame(writer, FrameType::Data, b).ok());
  EXPECT_EQ(writer.state().epoch, 1u);
  EXPECT_EQ(writer.state().counter, 1u);

  expect_records_across_rekey(fds.b.get(), a, b);
}

// send_data rekeys like send_frame, and the Rekey record leaves the received payload intact.
TEST(Session, SendDataRekeysWithoutTouchingThePayload) {
  test::SocketPair fds;
  SessionWriter writer(CipherState(KEY_A), std::move(fds.a));
  writer.state().counter = REKEY_AFTER_RECORDS - 1;
  auto a = bytes_of(5, 1);
  auto b = bytes_of(6, 2);
  for (const auto& payload : {a, b}) {
    auto area = data_area(writer.record_buffer());
    std::copy(payload.begin(), payload.end(), area.begin());
    ASSERT_TRUE(send_data(writer, payload.size()).ok());
  }
  EXPECT_EQ(writer.state().epoch, 1u);
  EXPECT_EQ(writer.state().counter, 1u);

  expect_records_across_rekey(fds.b.get(), a, b);
}

TEST(Session, RekeyIsTransparentToTheReceiver) {
  auto [client, server] = session_pair();
  client.send_state().counter = REKEY_AFTER_RECORDS - 2;
  server.receive_state().counter = REKEY_AFTER_RECORDS - 2;
  for (uint8_t i = 0; i < 5; ++i) {
    auto payload = bytes_of(100, i);
    ASSERT_TRUE(send_frame(client, FrameType::Data, payload).ok());
    auto got = recv_frame(server);
    ASSERT_TRUE(got.ok()) << got.error().display_text();
    EXPECT_EQ(got->type, FrameType::Data);
    EXPECT_EQ(hex(got->payload), hex(payload));
  }
  for (CipherState* s : {&client.send_state(), &server.receive_state()}) {
    EXPECT_EQ(s->epoch, 1u);
    EXPECT_EQ(s->counter, 3u);
    EXPECT_EQ(hex(s->key.bytes()), EPOCH1_KEY_HEX);
    EXPECT_EQ(hex(s->cipher_key.bytes()), hex(s->key.bytes()));
  }
}

TEST(Session, LastEpochCannotRekey) {
  auto [client, server] = session_pair();
  client.send_state().epoch = 0xFFFFFFFF;
  client.send_state().counter = REKEY_AFTER_RECORDS;
  server.receive_state().epoch = 0xFFFFFFFF;
  server.receive_state().counter = REKEY_AFTER_RECORDS;

  auto sent = send_frame(client, FrameType::Data, bytes_of(3));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().display_text(), "crypto error: AEAD nonce counter exhausted; rekey required");
  // The Rekey record went out before the refusal; the receiver refuses it the same way.
  auto got = recv_frame(server);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().crypto_error().kind, CryptoErrorKind::NonceExhausted);
}

TEST(Session, SecondRekeyInARowIsRefused) {
  test::SocketPair fds;
  SessionReader reader(CipherState(KEY_A), std::move(fds.b));
  CipherState peer(KEY_A);
  SealedRecord record;
  ASSERT_TRUE(seal_frame(peer, FrameType::Rekey, {}, record).ok());
  write_sealed(fds.a.get(), record);
  ASSERT_TRUE(peer.rekey().ok());
  ASSERT_TRUE(seal_frame(peer, FrameType::Rekey, {}, record).ok());
  write_sealed(fds.a.get(), record);

  auto got = recv_frame(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), TunnelError::Kind::Remote);
  EXPECT_EQ(got.error().display_text(), "remote error: excessive consecutive rekey frames");
}

TEST(Session, EndOfStreamInsideARecord) {
  const struct {
    const char* name;
    size_t bytes_sent;
  } kCases[] = {{"inside the header", 3}, {"inside the body", 5 + 20}, {"before anything", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = session_pair();
    CipherState send(KEY_A);
    SealedRecord record;
    ASSERT_TRUE(seal_frame(send, FrameType::Data, bytes_of(100), record).ok());
    std::vector<uint8_t> wire(record.header.begin(), record.header.end());
    wire.insert(wire.end(), record.body.begin(), record.body.end());
    UniqueFd peer = client.release_fd();
    write_raw(peer.get(), std::span(wire).first(c.bytes_sent));
    peer.reset();
    auto got = recv_frame(server);
    ASSERT_FALSE(got.ok());
    ASSERT_EQ(got.error().kind(), TunnelError::Kind::Io);
    EXPECT_EQ(got.error().io_error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(got.error().display_text(), "I/O error: failed to fill whole buffer");
  }
}

TEST(Session, SendingToAClosedPeerIsAnIoError) {
  auto [client, server] = session_pair();
  server.release_fd().reset();
  // MSG_NOSIGNAL: a broken pipe is an error value, not a signal that ends the test process.
  auto sent = send_frame(client, FrameType::Data, bytes_of(10));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(sent.error().io_error().os_code, EPIPE);
}

TEST(SplitSession, HalvesCarryTheStatesAndTheirOwnDescriptors) {
  const size_t fds_before = test::open_fd_count();
  {
    auto [client, server] = session_pair();
    ASSERT_TRUE(send_frame(client, FrameType::Ping, {}).ok());
    ASSERT_TRUE(recv_frame(server).ok());
    ASSERT_TRUE(send_frame(server, FrameType::Pong, {}).ok());
    int client_fd = client.fd();

    auto halves = split_session(std::move(client));
    ASSERT_TRUE(halves.ok());
    auto& [writer, reader] = halves.value();
    EXPECT_EQ(writer.fd(), client_fd);
    EXPECT_GE(reader.fd(), 3);
    EXPECT_NE(reader.fd(), writer.fd());
    EXPECT_TRUE(::fcntl(reader.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(writer.state().counter, 1u);

    auto got = recv_frame(reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->type, FrameType::Pong);
    auto payload = bytes_of(1000);
    ASSERT_TRUE(send_frame(writer, FrameType::Data, payload).ok());
    got = recv_frame(server);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(hex(got->payload), hex(payload));
    ASSERT_TRUE(send_frame(server, FrameType::Data, payload).ok());
    got = recv_frame(reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(hex(got->payload), hex(payload));
  }
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

TEST(Session, ReceiveTimeoutIsAnIoError) {
  auto [client, server] = session_pair();
  set_recv_timeout(server.fd(), std::chrono::milliseconds(20));
  auto got = recv_frame(server);
  ASSERT_FALSE(got.ok());
  ASSERT_EQ(got.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(got.error().io_error().kind, IoErrorKind::WouldBlock);
}

// Both ends split, as a relay does: a sending thread and a receiving thread per end, with both
// directions crossing a rekey while frames are in flight.
TEST(SplitSession, ConcurrentHalvesRelayAcrossARekey) {
  auto [client, server] = session_pair();
  for (CipherState* s : {&client.send_state(), &client.receive_state(), &server.send_state(),
                         &server.receive_state()}) {
    s->counter = REKEY_AFTER_RECORDS - 100;
  }
  auto client_halves = split_session(std::move(client));
  auto server_halves = split_session(std::move(server));
  ASSERT_TRUE(client_halves.ok());
  ASSERT_TRUE(server_halves.ok());
  constexpr int FRAMES = 300;

  // The server echoes every frame back from a thread of its own.
  std::atomic<bool> echo_ok{true};
  JoinableThread echo([&] {
    for (int i = 0; i < FRAMES; ++i) {
      auto got = recv_frame(server_halves->reader);
      if (!got.ok() || !send_frame(server_halves->writer, got->type, got->payload).ok()) {
        echo_ok = false;
        return;
      }
    }
  });
  std::atomic<bool> send_ok{true};
  JoinableThread sender([&] {
    for (int i = 0; i < FRAMES; ++i) {
      auto payload = bytes_of(1 + static_cast<size_t>(i) * 37 % 4000, static_cast<uint8_t>(i));
      if (!send_frame(client_halves->writer, FrameType::Data, payload).ok()) {
        send_ok = false;
        return;
      }
    }
  });
  for (int i = 0; i < FRAMES; ++i) {
    auto got = recv_frame(client_halves->reader);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().display_text();
    ASSERT_EQ(hex(got->payload), hex(bytes_of(1 + static_cast<size_t>(i) * 37 % 4000, static_cast<uint8_t>(i))));
  }
  sender.join();
  echo.join();
  EXPECT_TRUE(send_ok);
  EXPECT_TRUE(echo_ok);
  EXPECT_EQ(client_halves->writer.state().epoch, 1u);
  EXPECT_EQ(client_halves->reader.state().epoch, 1u);
  EXPECT_EQ(client_halves->reader.state().counter, 200u);  // 100 before the rekey, 200 after
}

TEST(SplitSession, FailureToDuplicateDestroysTheSession) {
  auto [client, server] = session_pair();
  int client_fd = client.fd();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 3;  // no descriptor at or above 3 can be made
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto halves = split_session(std::move(client));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(halves.ok());
  EXPECT_EQ(halves.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(::fcntl(client_fd, F_GETFD), -1);
  EXPECT_EQ(client.fd(), -1);
  EXPECT_EQ(hex(client.send_state().key.bytes()), std::string(64, '0'));
  // The peer sees the connection end.
  auto got = recv_frame(server);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().io_error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace kovra
