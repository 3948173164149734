#pragma once
// ByteReader is the one cursor that slices untrusted bytes; ByteWriter fills a buffer that was
// sized up front, so writers never allocate. as_bytes and as_text view one as the other.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kovra {

// as_bytes views the bytes of a text, as writers, ciphers and frames take them.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// as_text views bytes as text, whatever they hold; nothing checks that they are UTF-8.
inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  size_t remaining() const { return in_.size(); }
  bool empty() const { return in_.empty(); }
  std::span<const uint8_t> rest() const { return in_; }

  [[nodiscard]] bool read_bytes(size_t n, std::span<const uint8_t>& out) {
    if (n > in_.size()) {
      return false;
    }
    out = in_.first(n);
    in_ = in_.subspan(n);
    return true;
  }
  template <size_t N>
  [[nodiscard]] bool read_array(std::span<const uint8_t, N>& out) {
    if (N > in_.size()) {
      return false;
    }
    out = in_.template first<N>();
    in_ = in_.subspan(N);
    return true;
  }
  [[nodiscard]] bool read_u8(uint8_t& out) {
    if (in_.empty()) {
      return false;
    }
    out = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  [[nodiscard]] bool read_u16_be(uint16_t& out) {
    if (2 > in_.size()) {
      return false;
    }
    out = static_cast<uint16_t>((in_[0] << 8) | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  [[nodiscard]] bool read_u64_be(uint64_t& out) {
    if (8 > in_.size()) {
      return false;
    }
    out = 0;
    for (size_t i = 0; i < 8; ++i) {
      out = (out << 8) | in_[i];
    }
    in_ = in_.subspan(8);
    return true;
  }
  [[nodiscard]] bool read_u16_prefixed(ByteReader& out) {
    uint16_t n = 0;
    std::span<const uint8_t> body;
    ByteReader saved = *this;
    if (!read_u16_be(n) || !read_bytes(n, body)) {
      *this = saved;
      return false;
    }
    out = ByteReader(body);
    return true;
  }

 private:
  std::span<const uint8_t> in_;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}
  size_t written() const { return pos_; }
  size_t remaining() const { return out_.size() - pos_; }

  // Each write asserts room: the buffer was sized for the message before writing began.
  void write_u8(uint8_t v) { room(1)[0] = v; }
  void write_u16_be(uint16_t v) {
    auto p = room(2);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  void write_u64_be(uint64_t v) {
    auto p = room(8);
    for (size_t i = 0; i < 8; ++i) {
      p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
  }
  void write_bytes(std::span<const uint8_t> b) {
    if (!b.empty()) {
      std::memcpy(room(b.size()).data(), b.data(), b.size());
    }
  }
  // skip hands out the next n bytes for the caller to fill in place.
  std::span<uint8_t> skip(size_t n) { return room(n); }

 private:
  std::span<uint8_t> room(size_t n);
  std::span<uint8_t> out_;
  size_t pos_ = 0;
};

}  // namespace kovra
