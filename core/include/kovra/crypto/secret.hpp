#pragma once
// Secrets wipe themselves: fixed-size key material in Secret<N>, variable-length material in a
// SecretBuffer sized once, and wipe helpers for texts that held a key.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kovra {

// wipe overwrites memory with zeros in a way the optimiser may not drop.
inline void wipe(std::span<uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }
inline void wipe(void* p, size_t n) { sodium_memzero(p, n); }

// wipe_string zeroes a text's whole buffer, spare capacity included, and empties it.
inline void wipe_string(std::string& s) {
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// wipe_vector does the same for a byte vector.
inline void wipe_vector(std::vector<uint8_t>& v) {
  v.resize(v.capacity());
  sodium_memzero(v.data(), v.size());
  v.clear();
}

// Secret<N> holds N bytes of key material and zeroes them when destroyed or moved from.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t, N> from) {
    for (size_t i = 0; i < N; ++i) {
      bytes_[i] = from[i];
    }
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }
  std::span<uint8_t, N> bytes() { return bytes_; }
  std::span<const uint8_t, N> bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// SecretBuffer is variable-length secret storage whose size is fixed at creation, so no
// unwiped copy is ever left behind by growth.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t n) : bytes_(n) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&&) noexcept = default;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    wipe_vector(bytes_);
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~SecretBuffer() { wipe_vector(bytes_); }
  std::span<uint8_t> bytes() { return bytes_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace kovra
