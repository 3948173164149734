#pragma once
// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 over Keccak-f[1600] (FIPS 202).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kovra {

// keccak_f1600 applies the 24-round permutation to a 25-lane state.
void keccak_f1600(std::array<uint64_t, 25>& state);

// KeccakX4Words holds four states interleaved: lane i of state s is word 4 * i + s, so the same
// lane of all four states sits in one 256-bit register.
using KeccakX4Words = std::array<uint64_t, 100>;

// keccak_f1600_x4 permutes four independent states at once. It uses AVX2 where the processor has
// it and scalar permutations elsewhere; both give the same words. `states` has bit s set for each
// state s the caller still uses: the AVX2 path permutes all four for the cost of one, the scalar
// path skips the others and leaves them as they were.
void keccak_f1600_x4(KeccakX4Words& words, unsigned states = 0xF);

// KeccakX4 runs four sponges in lockstep: each state is absorbed into and read from on its own,
// at its own rate, and one permute() advances all four.
class KeccakX4 {
 public:
  static constexpr size_t STATES = 4;
  KeccakX4() = default;
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();

  // permute advances the states whose bits are set in `states` (see keccak_f1600_x4); the
  // others may or may not be permuted.
  void permute(unsigned states = 0xF) { keccak_f1600_x4(words_, states); }
  // xor_bytes adds bytes into state s from byte offset on; offset + bytes.size() <= 200.
  void xor_bytes(size_t s, size_t offset, std::span<const uint8_t> bytes);
  // read_bytes copies bytes of state s from byte offset on.
  void read_bytes(size_t s, size_t offset, std::span<uint8_t> out) const;
  // reset zeroes state s, to start a new sponge in it.
  void reset(size_t s);

 private:
  alignas(32) KeccakX4Words words_{};
};

namespace detail {
// keccak_x4_vector_available says whether keccak_f1600_x4 can use AVX2 on this processor.
bool keccak_x4_vector_available();
// set_keccak_x4_vector turns the AVX2 path off or back on (where available), so tests can compare
// the two paths. It returns whether the AVX2 path is in use afterwards.
bool set_keccak_x4_vector(bool enabled);
}  // namespace detail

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
