#pragma once
// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 over Keccak-f[1600] (FIPS 202).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kovra {

// keccak_f1600 applies the 24-round permutation to a 25-lane state.
void keccak_f1600(std::array<uint64_t, 25>& state);

// Sponge absorbs, then squeezes in any number of pieces. RATE is in bytes; DOMAIN is the padding
// byte that carries the domain separation bits (0x06 for SHA3, 0x1F for SHAKE).
template <size_t RATE, uint8_t DOMAIN>
class Sponge {
 public:
  void absorb(std::span<const uint8_t> input);
  // squeeze may be called any number of times; the first call ends absorbing.
  void squeeze(std::span<uint8_t> out);
  ~Sponge();

 private:
  std::array<uint64_t, 25> state_{};
  size_t pos_ = 0;
  bool squeezing_ = false;
};

using Shake128 = Sponge<168, 0x1F>;
using Shake256 = Sponge<136, 0x1F>;
using Sha3_256 = Sponge<136, 0x06>;
using Sha3_512 = Sponge<72, 0x06>;

void sha3_256(std::span<const uint8_t> input, std::span<uint8_t, 32> out);
void sha3_512(std::span<const uint8_t> input, std::span<uint8_t, 64> out);
void shake128(std::span<const uint8_t> input, std::span<uint8_t> out);
void shake256(std::span<const uint8_t> input, std::span<uint8_t> out);

}  // namespace kovra
