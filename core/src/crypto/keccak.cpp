// Keccak-f[1600] and the SHA3/SHAKE sponges over it.

#include <bit>
#include <cstring>

#include "kovra/fatal.hpp"
#include "kovra/secret.hpp"
#include "kovra/sha3.hpp"

namespace kovra {
namespace {

// rc is the output bit of the degree-8 LFSR that seeds the round constants.
constexpr bool rc(size_t t) {
  uint8_t r = 1;
  for (size_t i = 0; i < t % 255; ++i) {
    const bool carry = (r & 0x80) != 0;
    r = static_cast<uint8_t>(r << 1);
    if (carry) {
      r ^= 0x71;  // x^8 = x^6 + x^5 + x^4 + 1
    }
  }
  return (r & 1) != 0;
}

constexpr std::array<uint64_t, 24> make_round_constants() {
  std::array<uint64_t, 24> out{};
  for (size_t round = 0; round < 24; ++round) {
    for (size_t j = 0; j <= 6; ++j) {
      if (rc(j + 7 * round)) {
        out[round] |= uint64_t{1} << ((1u << j) - 1);
      }
    }
  }
  return out;
}

constexpr std::array<uint64_t, 24> ROUND_CONSTANTS = make_round_constants();
static_assert(ROUND_CONSTANTS[0] == 0x0000000000000001);
static_assert(ROUND_CONSTANTS[23] == 0x8000000080008008);

uint64_t load_le64(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
      v = (v << 8) | p[i];
    }
    return v;
  }
}

void store_le64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
}

}  // namespace

// The rounds keep all 25 lanes in locals so the compiler can hold them in registers; the state
// array is touched only on entry and exit.
void keccak_f1600(std::array<uint64_t, 25>& state) {
  // a<x><y> is lane (x, y) = state[x + 5 * y].
  uint64_t a00 = state[0], a10 = state[1], a20 = state[2], a30 = state[3], a40 = state[4];
  uint64_t a01 = state[5], a11 = state[6], a21 = state[7], a31 = state[8], a41 = state[9];
  uint64_t a02 = state[10], a12 = state[11], a22 = state[12], a32 = state[13], a42 = state[14];
  uint64_t a03 = state[15], a13 = state[16], a23 = state[17], a33 = state[18], a43 = state[19];
  uint64_t a04 = state[20], a14 = state[21], a24 = state[22], a34 = state[23], a44 = state[24];
  for (const uint64_t round_constant : ROUND_CONSTANTS) {
    // θ: every lane takes the parity of two neighbouring columns.
    const uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const uint64_t d4 = c3 ^ std::rotl(c0, 1);
    // ρ and π: lane (x, y) is rotated by its offset and moves to (y, 2x + 3y).
    const uint64_t b00 = a00 ^ d0;
    const uint64_t b13 = std::rotl(a01 ^ d0, 36);
    const uint64_t b21 = std::rotl(a02 ^ d0, 3);
    const uint64_t b34 = std::rotl(a03 ^ d0, 41);
    const uint64_t b42 = std::rotl(a04 ^ d0, 18);
    const uint64_t b02 = std::rotl(a10 ^ d1, 1);
    const uint64_t b10 = std::rotl(a11 ^ d1, 44);
    const uint64_t b23 = std::rotl(a12 ^ d1, 10);
    const uint64_t b31 = std::rotl(a13 ^ d1, 45);
    const uint64_t b44 = std::rotl(a14 ^ d1, 2);
    const uint64_t b04 = std::rotl(a20 ^ d2, 62);
    const uint64_t b12 = std::rotl(a21 ^ d2, 6);
    const uint64_t b20 = std::rotl(a22 ^ d2, 43);
    const uint64_t b33 = std::rotl(a23 ^ d2, 15);
    const uint64_t b41 = std::rotl(a24 ^ d2, 61);
    const uint64_t b01 = std::rotl(a30 ^ d3, 28);
    const uint64_t b14 = std::rotl(a31 ^ d3, 55);
    const uint64_t b22 = std::rotl(a32 ^ d3, 25);
    const uint64_t b30 = std::rotl(a33 ^ d3, 21);
    const uint64_t b43 = std::rotl(a34 ^ d3, 56);
    const uint64_t b03 = std::rotl(a40 ^ d4, 27);
    const uint64_t b11 = std::rotl(a41 ^ d4, 20);
    const uint64_t b24 = std::rotl(a42 ^ d4, 39);
    const uint64_t b32 = std::rotl(a43 ^ d4, 8);
    const uint64_t b40 = std::rotl(a44 ^ d4, 14);
    // χ along each row, then ι on lane (0, 0).
    a00 = b00 ^ (~b10 & b20) ^ round_constant;
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
  }
  state[0] = a00; state[1] = a10; state[2] = a20; state[3] = a30; state[4] = a40;
  state[5] = a01; state[6] = a11; state[7] = a21; state[8] = a31; state[9] = a41;
  state[10] = a02; state[11] = a12; state[12] = a22; state[13] = a32; state[14] = a42;
  state[15] = a03; state[16] = a13; state[17] = a23; state[18] = a33; state[19] = a43;
  state[20] = a04; state[21] = a14; state[22] = a24; state[23] = a34; state[24] = a44;
}

template <size_t RATE, uint8_t DOMAIN>
void Sponge<RATE, DOMAIN>::absorb(std::span<const uint8_t> input) {
  static_assert(RATE % 8 == 0 && RATE < 200);
  if (squeezing_) {
    fatal("sponge: absorb after squeeze");
  }
  const uint8_t* p = input.data();
  size_t n = input.size();
  // Bytes up to the next lane boundary, then whole lanes, then the tail.
  while (n > 0 && pos_ % 8 != 0) {
    state_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
    ++p;
    --n;
    if (++pos_ == RATE) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  while (n >= 8) {
    state_[pos_ / 8] ^= load_le64(p);
    p += 8;
    n -= 8;
    pos_ += 8;
    if (pos_ == RATE) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  for (; n > 0; --n, ++p, ++pos_) {
    state_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
  }
}

template <size_t RATE, uint8_t DOMAIN>
void Sponge<RATE, DOMAIN>::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    state_[pos_ / 8] ^= uint64_t{DOMAIN} << (8 * (pos_ % 8));
    state_[(RATE - 1) / 8] ^= uint64_t{0x80} << (8 * ((RATE - 1) % 8));
    keccak_f1600(state_);
    pos_ = 0;
    squeezing_ = true;
  }
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    if (pos_ == RATE) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && n >= 8) {
      store_le64(p, state_[pos_ / 8]);
      p += 8;
      n -= 8;
      pos_ += 8;
    } else {
      *p++ = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
      --n;
      ++pos_;
    }
  }
}

template <size_t RATE, uint8_t DOMAIN>
Sponge<RATE, DOMAIN>::~Sponge() {
  wipe(state_.data(), sizeof(state_));
}

template class Sponge<168, 0x1F>;
template class Sponge<136, 0x1F>;
template class Sponge<136, 0x06>;
template class Sponge<72, 0x06>;

void sha3_256(std::span<const uint8_t> input, std::span<uint8_t, 32> out) {
  Sha3_256 h;
  h.absorb(input);
  h.squeeze(out);
}

void sha3_512(std::span<const uint8_t> input, std::span<uint8_t, 64> out) {
  Sha3_512 h;
  h.absorb(input);
  h.squeeze(out);
}

void shake128(std::span<const uint8_t> input, std::span<uint8_t> out) {
  Shake128 x;
  x.absorb(input);
  x.squeeze(out);
}

void shake256(std::span<const uint8_t> input, std::span<uint8_t> out) {
  Shake256 x;
  x.absorb(input);
  x.squeeze(out);
}

}  // namespace kovra
