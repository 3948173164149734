#pragma once
// The polynomial types of ML-KEM-768, shared by the KEM and its sampling.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kovra/crypto/secret.hpp"

namespace kovra::mlkem768::detail {

inline constexpr size_t K = 3;
inline constexpr size_t N = 256;
inline constexpr size_t PRF_BYTES = 64 * 2;  // eta1 = eta2 = 2

struct Poly {
  std::array<int16_t, N> c;
};
using PolyVec = std::array<Poly, K>;
using PolyMatrix = std::array<PolyVec, K>;

// Scrubbed holds a secret intermediate and zeroes it on every return path.
template <class T>
class Scrubbed {
 public:
  Scrubbed() = default;
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  ~Scrubbed() { wipe(&value, sizeof(T)); }
  T value{};
};

// load_le returns BYTES little-endian bytes as a number, with one load where the machine is
// little-endian.
template <size_t BYTES>
inline uint64_t load_le(const uint8_t* p) {
  static_assert(BYTES <= 8);
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, BYTES);
  } else {
    for (size_t i = 0; i < BYTES; ++i) {
      v |= uint64_t{p[i]} << (8 * i);
    }
  }
  return v;
}

}  // namespace kovra::mlkem768::detail
