#pragma once
// The record layer: TLS 1.3-shaped records, each carrying one padded, sealed frame. This header
// holds the layer's wire sizes, limits and type bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kovra/crypto/crypto_error.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/result.hpp"
#include "kovra/transport/tunnel_error.hpp"

namespace kovra {

inline constexpr size_t RECORD_HEADER_LEN = 5;
inline constexpr uint8_t CONTENT_TYPE_HANDSHAKE = 0x16;
inline constexpr uint8_t CONTENT_TYPE_APPLICATION_DATA = 0x17;
// Every record carries the legacy version 3.3, except a ClientHello's, which says 3.1.
inline constexpr uint8_t RECORD_VERSION_MAJOR = 0x03;
inline constexpr uint8_t RECORD_VERSION_MINOR = 0x03;
inline constexpr uint8_t RECORD_VERSION_MINOR_HELLO = 0x01;
inline constexpr size_t FRAME_HEADER_LEN = 3;
inline constexpr size_t RECORD_TAG_LEN = 16;
inline constexpr size_t MAX_INNER_PLAINTEXT = 16384;
inline constexpr size_t MAX_FRAME_PAYLOAD = MAX_INNER_PLAINTEXT - FRAME_HEADER_LEN;
inline constexpr size_t MAX_RECORD_BODY = MAX_INNER_PLAINTEXT + RECORD_TAG_LEN;
// A control frame's inner plaintext is rounded up to a whole number of steps, then given one of
// this many step counts at random.
inline constexpr size_t PADDING_STEP = 64;
inline constexpr size_t PADDING_CHOICES = 3;
inline constexpr uint64_t REKEY_AFTER_RECORDS = 1'048'576;
inline constexpr uint64_t MAX_RECORD_COUNTER = uint64_t{1} << 32;

enum class FrameType : uint8_t {
  Connect = 1,
  ConnectOk = 2,
  Error = 3,
  Data = 4,
  Close = 5,
  Ping = 6,
  Pong = 7,
  TunAttach = 8,
  TunConfig = 9,
  TunPacket = 10,
  Rekey = 11,
};

// record_header is a record's header: the content type, the legacy version and the body's
// length in two big-endian bytes.
constexpr std::array<uint8_t, RECORD_HEADER_LEN> record_header(uint8_t content_type, size_t body_len,
                                                               uint8_t minor = RECORD_VERSION_MINOR) {
  return {content_type, RECORD_VERSION_MAJOR, minor, static_cast<uint8_t>(body_len >> 8),
          static_cast<uint8_t>(body_len & 0xFF)};
}

// CipherState is one direction's key, record counter and rekey epoch. Its key copies are
// wiped when it is destroyed.
struct CipherState {
  Secret<32> key;         // the current traffic key, input of the next rekey
  Secret<32> cipher_key;  // the AEAD's own copy; always equal to `key`
  uint64_t counter = 0;
  uint32_t epoch = 0;

  CipherState() = default;
  explicit CipherState(std::span<const uint8_t, 32> initial_key);
  // rekey moves to the next epoch's key, or fails with NonceExhausted at the last epoch.
  Status<CryptoError> rekey();
};

// A sealed record: header and body in one buffer sized once, so a stream reuses it.
struct SealedRecord {
  std::array<uint8_t, RECORD_HEADER_LEN> header{};
  std::vector<uint8_t> body;  // capacity MAX_RECORD_BODY; size = sealed body length
};

// seal_frame pads (control frames only), seals under `state` and advances its counter. It fails
// with FrameTooLarge for a payload above MAX_FRAME_PAYLOAD or NonceExhausted at 2^32 records.
Status<CryptoError> seal_frame(CipherState& state, FrameType type, std::span<const uint8_t> payload, SealedRecord& out);

// data_area is the room for a Data payload inside `out`, so a relay can receive straight into
// the record; seal_data then seals the first `len` bytes there as a Data frame, exactly as
// seal_frame would seal a copy of them, and fails the same ways.
std::span<uint8_t, MAX_FRAME_PAYLOAD> data_area(SealedRecord& out);
Status<CryptoError> seal_data(CipherState& state, size_t len, SealedRecord& out);

// A frame as opened: its type and a view of the payload inside the caller's body buffer.
struct OpenedFrame {
  FrameType type;
  std::span<const uint8_t> payload;
};

// open_record verifies the tag before decrypting `body` in place. The counter advances only
// for authentic records, whatever their content.
TunnelResult<OpenedFrame> open_record(CipherState& state, std::span<const uint8_t, RECORD_HEADER_LEN> header,
                                      std::span<uint8_t> body);

// check_record_header is the one test of a record header: byte 0 is `content_type`, then 0x03
// and 0x01 or 0x03, then a body length of 1 to `max_len`. It returns that length, or
// InvalidRecordHeader.
TunnelResult<size_t> check_record_header(std::span<const uint8_t, RECORD_HEADER_LEN> header, uint8_t content_type,
                                         size_t max_len);

// read_record reads one record header and body of the expected content type, with
// 0 < length <= max_len; anything else is InvalidRecordHeader. `body` is resized to the length.
// It reads exactly the record and nothing after it.
TunnelStatus read_record(int fd, uint8_t content_type, size_t max_len, std::array<uint8_t, RECORD_HEADER_LEN>& header,
                         std::vector<uint8_t>& body);

}  // namespace kovra
