#include "kovra/transport/record.hpp"

#include <algorithm>
#include <cstring>

#include "kovra/crypto/aead.hpp"
#include "kovra/crypto/blake3.hpp"
#include "kovra/crypto/random.hpp"
#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/base/socket_io.hpp"

namespace kovra {
namespace {

constexpr size_t AAD_LEN = 1 + RECORD_HEADER_LEN + aead::NONCE_LEN;
constexpr uint8_t AAD_PREFIX = 0x02;
constexpr uint32_t LAST_EPOCH = 0xFFFFFFFF;
constexpr std::string_view REKEY_CONTEXT = "KOVRA-v2-symmetric-rekey";

// The nonce is never sent: both ends rebuild it from their own epoch and counter, so a record
// that is dropped, repeated or reordered fails authentication.
std::array<uint8_t, aead::NONCE_LEN> record_nonce(uint32_t epoch, uint64_t counter) {
  std::array<uint8_t, aead::NONCE_LEN> nonce{};
  for (size_t i = 0; i < 4; ++i) {
    nonce[i] = static_cast<uint8_t>(epoch >> (8 * i));
  }
  for (size_t i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  }
  return nonce;
}

std::array<uint8_t, AAD_LEN> record_aad(std::span<const uint8_t, RECORD_HEADER_LEN> header,
                                        std::span<const uint8_t, aead::NONCE_LEN> nonce) {
  std::array<uint8_t, AAD_LEN> aad{};
  aad[0] = AAD_PREFIX;
  std::copy(header.begin(), header.end(), aad.begin() + 1);
  std::copy(nonce.begin(), nonce.end(), aad.begin() + 1 + RECORD_HEADER_LEN);
  return aad;
}

bool is_padded(FrameType type) { return type != FrameType::Data && type != FrameType::TunPacket; }

// Control frames are padded to one of three 64-byte steps above their size, so an observer sees
// neither the exact payload length nor a fixed size per frame type. Bulk data is never padded.
size_t inner_length(FrameType type, size_t payload_len) {
  const size_t unpadded = FRAME_HEADER_LEN + payload_len;
  if (!is_padded(type)) {
    return unpadded;
  }
  const size_t steps = (unpadded + PADDING_STEP - 1) / PADDING_STEP + random_byte() % PADDING_CHOICES;
  return std::min(steps * PADDING_STEP, MAX_INNER_PLAINTEXT);
}

// copy_payload is memcpy without glibc's `rep movsb` path for large blocks, which on some AMD
// cores runs about twenty times slower when the destination lies a few bytes past the source
// modulo 4 KiB: the usual case for a payload copied to offset 3 of a neighbouring buffer.
// Plain 16-byte moves have no such cliff.
void copy_payload(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  constexpr size_t PIECE = 64;
  size_t i = 0;
  for (; src.size() - i >= PIECE; i += PIECE) {
    std::memcpy(dst.data() + i, src.data() + i, PIECE);
    // An opaque index keeps the compiler from fusing the loop back into one memcpy call.
    asm volatile("" : "+r"(i));
  }
  if (i < src.size()) {
    std::memcpy(dst.data() + i, src.data() + i, src.size() - i);
  }
}

}  // namespace

CipherState::CipherState(std::span<const uint8_t, 32> initial_key) : key(initial_key), cipher_key(initial_key) {}

Status<CryptoError> CipherState::rekey() {
  if (epoch == LAST_EPOCH) {
    return Err{CryptoError{CryptoErrorKind::NonceExhausted}};
  }
  // The next key is written over the cipher's copy first, so the old key survives only in `key`,
  // which is wiped before it takes the new value.
  blake3::derive_key(REKEY_CONTEXT, key.bytes(), cipher_key.bytes());
  key.wipe();
  std::memcpy(key.data(), cipher_key.data(), key.size());
  counter = 0;
  epoch += 1;
  return OK;
}

Status<CryptoError> seal_frame(CipherState& state, FrameType type, std::span<const uint8_t> payload,
                               SealedRecord& out) {
  if (payload.size() > MAX_FRAME_PAYLOAD) {
    return Err{CryptoError::frame_too_large(payload.size())};
  }
  if (state.counter >= MAX_RECORD_COUNTER) {
    return Err{CryptoError{CryptoErrorKind::NonceExhausted}};
  }
  size_t inner_len = inner_length(type, payload.size());
  size_t body_len = inner_len + RECORD_TAG_LEN;

  out.body.reserve(MAX_RECORD_BODY);
  out.body.resize(body_len);
  std::span<uint8_t> body(out.body);
  ByteWriter w(body);
  w.write_u8(static_cast<uint8_t>(type));
  w.write_u16_be(static_cast<uint16_t>(payload.size()));
  copy_payload(w.skip(payload.size()), payload);
  std::span<uint8_t> padding = w.skip(inner_len - FRAME_HEADER_LEN - payload.size());
  if (!padding.empty()) {
    random_bytes(padding);
  }
  std::span<uint8_t, RECORD_TAG_LEN> tag = w.skip(RECORD_TAG_LEN).first<RECORD_TAG_LEN>();

  out.header = record_header(CONTENT_TYPE_APPLICATION_DATA, body_len);
  auto nonce = record_nonce(state.epoch, state.counter);
  auto aad = record_aad(out.header, nonce);
  aead::seal(state.cipher_key.bytes(), nonce, aad, body.first(inner_len), tag);
  state.counter += 1;
  return OK;
}

std::span<uint8_t, MAX_FRAME_PAYLOAD> data_area(SealedRecord& out) {
  // After a full record this resize changes nothing; after a shorter one it fills the tail.
  out.body.resize(MAX_RECORD_BODY);
  return std::span<uint8_t>(out.body).subspan<FRAME_HEADER_LEN, MAX_FRAME_PAYLOAD>();
}

Status<CryptoError> seal_data(CipherState& state, size_t len, SealedRecord& out) {
  if (len > MAX_FRAME_PAYLOAD) {
    return Err{CryptoError::frame_too_large(len)};
  }
  if (state.counter >= MAX_RECORD_COUNTER) {
    return Err{CryptoError{CryptoErrorKind::NonceExhausted}};
  }
  const size_t inner_len = FRAME_HEADER_LEN + len;
  const size_t body_len = inner_len + RECORD_TAG_LEN;
  out.body.resize(body_len);
  std::span<uint8_t> body(out.body);
  body[0] = static_cast<uint8_t>(FrameType::Data);
  body[1] = static_cast<uint8_t>(len >> 8);
  body[2] = static_cast<uint8_t>(len);
  out.header = record_header(CONTENT_TYPE_APPLICATION_DATA, body_len);
  auto nonce = record_nonce(state.epoch, state.counter);
  auto aad = record_aad(out.header, nonce);
  aead::seal(state.cipher_key.bytes(), nonce, aad, body.first(inner_len),
             body.subspan(inner_len).first<RECORD_TAG_LEN>());
  state.counter += 1;
  return OK;
}

TunnelResult<OpenedFrame> open_record(CipherState& state, std::span<const uint8_t, RECORD_HEADER_LEN> header,
                                      std::span<uint8_t> body) {
  if (body.size() < RECORD_TAG_LEN) {
    return Err{TunnelError::crypto({CryptoErrorKind::AeadFailure})};
  }
  if (body.size() > MAX_RECORD_BODY) {
    return Err{TunnelError::crypto(CryptoError::frame_too_large(body.size() - RECORD_TAG_LEN))};
  }
  if (state.counter >= MAX_RECORD_COUNTER) {
    return Err{TunnelError::crypto({CryptoErrorKind::NonceExhausted})};
  }
  size_t inner_len = body.size() - RECORD_TAG_LEN;
  std::span<uint8_t> inner = body.first(inner_len);
  std::span<const uint8_t, RECORD_TAG_LEN> tag = body.last<RECORD_TAG_LEN>();

  auto nonce = record_nonce(state.epoch, state.counter);
  auto aad = record_aad(header, nonce);
  if (!aead::open(state.cipher_key.bytes(), nonce, aad, inner, tag)) {
    return Err{TunnelError::crypto({CryptoErrorKind::AeadFailure})};
  }
  // The record is authentic, so its nonce is spent whatever the frame inside turns out to be.
  state.counter += 1;

  ByteReader r(inner);
  uint8_t type = 0;
  uint16_t payload_len = 0;
  std::span<const uint8_t> payload;
  if (!r.read_u8(type) || !r.read_u16_be(payload_len)) {
    return Err{TunnelError::invalid_record_header()};
  }
  if (type < static_cast<uint8_t>(FrameType::Connect) || type > static_cast<uint8_t>(FrameType::Rekey)) {
    return Err{TunnelError::unknown_frame_type(type)};
  }
  if (!r.read_bytes(payload_len, payload)) {
    return Err{TunnelError::invalid_record_header()};
  }
  return OpenedFrame{static_cast<FrameType>(type), payload};
}

TunnelResult<size_t> check_record_header(std::span<const uint8_t, RECORD_HEADER_LEN> header, uint8_t content_type,
                                         size_t max_len) {
  const size_t len = (size_t{header[3]} << 8) | header[4];
  // Minor versions 1 and 3 are both seen in the wild; bit 1 is the only one allowed to vary.
  const bool shape_ok = header[0] == content_type && header[1] == 0x03 && (header[2] & ~0x02) == 0x01;
  if (!shape_ok || len == 0 || len > max_len) {
    return Err{TunnelError::invalid_record_header()};
  }
  return len;
}

TunnelStatus read_record(int fd, uint8_t content_type, size_t max_len, std::array<uint8_t, RECORD_HEADER_LEN>& header,
                         std::vector<uint8_t>& body) {
  if (auto got = read_exact(fd, header); !got) {
    return Err{TunnelError::io(std::move(got.error()))};
  }
  auto len = check_record_header(header, content_type, max_len);
  if (!len) {
    return Err{len.error()};
  }
  body.resize(*len);
  if (auto got = read_exact(fd, body); !got) {
    return Err{TunnelError::io(std::move(got.error()))};
  }
  return OK;
}

}  // namespace kovra
