// Keccak-f[1600] and the SHA3/SHAKE sponges over it.

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KOVRA_KECCAK_AVX2 1
#endif

#include "kovra/crypto/secret.hpp"
#include "kovra/crypto/sha3.hpp"
#include "kovra/transport/base/fatal.hpp"

namespace kovra {
namespace {

// rc is the output bit of the degree-8 LFSR that seeds the round constants.
constexpr bool rc(size_t t) {
  // The register starts at 1 and takes t steps, so rc(0) is 1. Its period is 255; the largest t
  // asked for here is 6 + 7 * 23 = 167, so the reduction never changes t.
  uint8_t r = 1;
  for (size_t i = 0; i < t % 255; ++i) {
    // The top bit has to be read before the shift, because the cast back to eight bits drops it.
    // At t = 8 the lone bit falls out and r becomes 0x71, whose low bit makes rc(8) true.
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
        // Only bits 0, 1, 3, 7, 15, 31 and 63 of a constant can be set. In round 0 just j = 0
        // yields a 1, giving the constant 1; rc(8) belongs to round 1, j = 1, and sets bit 1
        // there.
        out[round] |= uint64_t{1} << ((1u << j) - 1);
      }
    }
  }
  return out;
}

constexpr std::array<uint64_t, 24> ROUND_CONSTANTS = make_round_constants();
// The first and last constants are checked while compiling, so a slip in the generator stops the
// build instead of giving wrong hashes.
static_assert(ROUND_CONSTANTS[0] == 0x0000000000000001);
static_assert(ROUND_CONSTANTS[23] == 0x8000000080008008);

// Keccak lanes are little-endian: p[0] is the lowest byte on every machine. Copying with memcpy
// also lets p have any alignment, which the callers need since they pass positions inside
// arbitrary input.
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

// keccak_round maps the state `in` to `out` through theta, rho, pi, chi and iota. Theta needs five column
// parities; after that each output row depends on five input lanes only, so the working set
// stays small enough for registers. Lane (x, y) of rho and pi lands at (y, 2x + 3y).
inline void keccak_round(const uint64_t* in, uint64_t* out, uint64_t round_constant) {
  // Lane (x, y) is in[x + 5 * y], so each parity covers the five lanes whose index has the same
  // remainder modulo 5. `in` and `out` must not overlap: the first output row is written while
  // later rows still have to read in[1] to in[4].
  const uint64_t c0 = in[0] ^ in[5] ^ in[10] ^ in[15] ^ in[20];
  const uint64_t c1 = in[1] ^ in[6] ^ in[11] ^ in[16] ^ in[21];
  const uint64_t c2 = in[2] ^ in[7] ^ in[12] ^ in[17] ^ in[22];
  const uint64_t c3 = in[3] ^ in[8] ^ in[13] ^ in[18] ^ in[23];
  const uint64_t c4 = in[4] ^ in[9] ^ in[14] ^ in[19] ^ in[24];
  // Theta's correction for column x joins the parity of column x - 1 with that of column x + 1
  // rotated by one, both modulo 5. It is xored into each lane as the lane is read below, so `in`
  // itself stays unchanged.
  const uint64_t d0 = c4 ^ std::rotl(c1, 1);
  const uint64_t d1 = c0 ^ std::rotl(c2, 1);
  const uint64_t d2 = c1 ^ std::rotl(c3, 1);
  const uint64_t d3 = c2 ^ std::rotl(c4, 1);
  const uint64_t d4 = c3 ^ std::rotl(c0, 1);
  {
    // Each block gathers the five lanes that land in one output row, already corrected and
    // rotated, and then applies chi. Lane 6 is (1, 1) and moves to (1, 5 mod 5) = (1, 0), so it
    // becomes b1 of the first row, rotated by 44.
    const uint64_t b0 = in[0] ^ d0;
    const uint64_t b1 = std::rotl(in[6] ^ d1, 44);
    const uint64_t b2 = std::rotl(in[12] ^ d2, 43);
    const uint64_t b3 = std::rotl(in[18] ^ d3, 21);
    const uint64_t b4 = std::rotl(in[24] ^ d4, 14);
    // Iota touches lane 0 alone; without the constant all rounds would be identical.
    out[0] = b0 ^ (~b1 & b2) ^ round_constant;
    out[1] = b1 ^ (~b2 & b3);
    out[2] = b2 ^ (~b3 & b4);
    out[3] = b3 ^ (~b4 & b0);
    out[4] = b4 ^ (~b0 & b1);
  }
  {
    // Lane 3 is (3, 0) and moves to (0, 6 mod 5) = (0, 1), the start of the second row. The
    // remaining blocks follow the same map, so the indices and rotation counts belong together and
    // cannot be reordered separately.
    const uint64_t b0 = std::rotl(in[3] ^ d3, 28);
    const uint64_t b1 = std::rotl(in[9] ^ d4, 20);
    const uint64_t b2 = std::rotl(in[10] ^ d0, 3);
    const uint64_t b3 = std::rotl(in[16] ^ d1, 45);
    const uint64_t b4 = std::rotl(in[22] ^ d2, 61);
    out[5] = b0 ^ (~b1 & b2);
    out[6] = b1 ^ (~b2 & b3);
    out[7] = b2 ^ (~b3 & b4);
    out[8] = b3 ^ (~b4 & b0);
    out[9] = b4 ^ (~b0 & b1);
  }
  {
    const uint64_t b0 = std::rotl(in[1] ^ d1, 1);
    const uint64_t b1 = std::rotl(in[7] ^ d2, 6);
    const uint64_t b2 = std::rotl(in[13] ^ d3, 25);
    const uint64_t b3 = std::rotl(in[19] ^ d4, 8);
    const uint64_t b4 = std::rotl(in[20] ^ d0, 18);
    out[10] = b0 ^ (~b1 & b2);
    out[11] = b1 ^ (~b2 & b3);
    out[12] = b2 ^ (~b3 & b4);
    out[13] = b3 ^ (~b4 & b0);
    out[14] = b4 ^ (~b0 & b1);
  }
  {
    const uint64_t b0 = std::rotl(in[4] ^ d4, 27);
    const uint64_t b1 = std::rotl(in[5] ^ d0, 36);
    const uint64_t b2 = std::rotl(in[11] ^ d1, 10);
    const uint64_t b3 = std::rotl(in[17] ^ d2, 15);
    const uint64_t b4 = std::rotl(in[23] ^ d3, 56);
    out[15] = b0 ^ (~b1 & b2);
    out[16] = b1 ^ (~b2 & b3);
    out[17] = b2 ^ (~b3 & b4);
    out[18] = b3 ^ (~b4 & b0);
    out[19] = b4 ^ (~b0 & b1);
  }
  {
    const uint64_t b0 = std::rotl(in[2] ^ d2, 62);
    const uint64_t b1 = std::rotl(in[8] ^ d3, 55);
    const uint64_t b2 = std::rotl(in[14] ^ d4, 39);
    const uint64_t b3 = std::rotl(in[15] ^ d0, 41);
    const uint64_t b4 = std::rotl(in[21] ^ d1, 2);
    out[20] = b0 ^ (~b1 & b2);
    out[21] = b1 ^ (~b2 & b3);
    out[22] = b2 ^ (~b3 & b4);
    out[23] = b3 ^ (~b4 & b0);
    out[24] = b4 ^ (~b0 & b1);
  }
}

}  // namespace

// The rounds alternate between the state and a scratch copy, so no round copies lanes back.
void keccak_f1600(std::array<uint64_t, 25>& state) {
  // Scratch needs no initial value, because the first round of a pair writes all 25 lanes before
  // the second reads them. An even number of rounds makes the result end up in `state`.
  std::array<uint64_t, 25> scratch;
  for (size_t round = 0; round < 24; round += 2) {
    keccak_round(state.data(), scratch.data(), ROUND_CONSTANTS[round]);
    keccak_round(scratch.data(), state.data(), ROUND_CONSTANTS[round + 1]);
  }
  // Scratch still holds the state from one round before the end. A Keccak round can be inverted,
  // so leaving it on the stack would give away as much as the state itself.
  wipe(scratch.data(), sizeof(scratch));
}

// [SECTION] Four states at once.

namespace {

// keccak_f1600_x4_scalar is the portable path: it takes the states in use apart, permutes each
// and puts them back.
void keccak_f1600_x4_scalar(KeccakX4Words& words, unsigned states) {
  // One buffer serves the selected states in turn and is wiped once after the loop, as each pass
  // overwrites all of it.
  std::array<uint64_t, 25> state;
  for (size_t s = 0; s < KeccakX4::STATES; ++s) {
    // Bit s of the mask selects state s: a mask of 5 permutes states 0 and 2 and leaves 1 and 3 as
    // they were.
    if ((states & (1u << s)) == 0) {
      continue;
    }
    for (size_t i = 0; i < 25; ++i) {
      // The four states are interleaved lane by lane, so lane 3 of state 2 is words[14].
      state[i] = words[4 * i + s];
    }
    keccak_f1600(state);
    for (size_t i = 0; i < 25; ++i) {
      words[4 * i + s] = state[i];
    }
  }
  wipe(state.data(), sizeof(state));
}

#ifdef KOVRA_KECCAK_AVX2
// Only these functions are compiled for AVX2; the rest of the build stays generic x86-64 and
// reaches them after the processor check.
#define KOVRA_AVX2 __attribute__((target("avx2")))

// rotl_x4 rotates each 64-bit lane left by N. Rotations by whole bytes are one byte shuffle
// instead of two shifts and an or.
template <int N>
KOVRA_AVX2 inline __m256i rotl_x4(__m256i v) {
  if constexpr (N == 8) {
    // Result byte 0 takes source byte 7, which is a left rotation by 8 bits. The shuffle works
    // within each 128-bit half, so the same sixteen indices are given twice.
    const __m256i by8 = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                         7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(v, by8);
  } else if constexpr (N == 56) {
    // A left rotation by 56 is a right rotation by 8, so result byte 0 takes source byte 1.
    const __m256i by56 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                          1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(v, by56);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
  }
}

KOVRA_AVX2 inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// chi_x4 is b0 ^ (~b1 & b2) on four lanes; andnot negates its first operand.
KOVRA_AVX2 inline __m256i chi_x4(__m256i b0, __m256i b1, __m256i b2) {
  return _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
}

// keccak_round_x4 is keccak_round on four states: the same lane map, one register per lane.
KOVRA_AVX2 inline void keccak_round_x4(const __m256i* in, __m256i* out, uint64_t round_constant) {
  // Register i carries lane i of all four states side by side. Nothing here moves data between the
  // 64-bit elements, so the states never mix. As in the scalar round, `in` and `out` must be
  // separate arrays.
  const __m256i c0 = xor5(in[0], in[5], in[10], in[15], in[20]);
  const __m256i c1 = xor5(in[1], in[6], in[11], in[16], in[21]);
  const __m256i c2 = xor5(in[2], in[7], in[12], in[17], in[22]);
  const __m256i c3 = xor5(in[3], in[8], in[13], in[18], in[23]);
  const __m256i c4 = xor5(in[4], in[9], in[14], in[19], in[24]);
  const __m256i d0 = _mm256_xor_si256(c4, rotl_x4<1>(c1));
  const __m256i d1 = _mm256_xor_si256(c0, rotl_x4<1>(c2));
  const __m256i d2 = _mm256_xor_si256(c1, rotl_x4<1>(c3));
  const __m256i d3 = _mm256_xor_si256(c2, rotl_x4<1>(c4));
  const __m256i d4 = _mm256_xor_si256(c3, rotl_x4<1>(c0));
  {
    const __m256i b0 = _mm256_xor_si256(in[0], d0);
    const __m256i b1 = rotl_x4<44>(_mm256_xor_si256(in[6], d1));
    const __m256i b2 = rotl_x4<43>(_mm256_xor_si256(in[12], d2));
    const __m256i b3 = rotl_x4<21>(_mm256_xor_si256(in[18], d3));
    const __m256i b4 = rotl_x4<14>(_mm256_xor_si256(in[24], d4));
    // The constant is copied into all four elements, since the states are always in the same
    // round.
    out[0] = _mm256_xor_si256(chi_x4(b0, b1, b2), _mm256_set1_epi64x(static_cast<long long>(round_constant)));
    out[1] = chi_x4(b1, b2, b3);
    out[2] = chi_x4(b2, b3, b4);
    out[3] = chi_x4(b3, b4, b0);
    out[4] = chi_x4(b4, b0, b1);
  }
  {
    const __m256i b0 = rotl_x4<28>(_mm256_xor_si256(in[3], d3));
    const __m256i b1 = rotl_x4<20>(_mm256_xor_si256(in[9], d4));
    const __m256i b2 = rotl_x4<3>(_mm256_xor_si256(in[10], d0));
    const __m256i b3 = rotl_x4<45>(_mm256_xor_si256(in[16], d1));
    const __m256i b4 = rotl_x4<61>(_mm256_xor_si256(in[22], d2));
    out[5] = chi_x4(b0, b1, b2);
    out[6] = chi_x4(b1, b2, b3);
    out[7] = chi_x4(b2, b3, b4);
    out[8] = chi_x4(b3, b4, b0);
    out[9] = chi_x4(b4, b0, b1);
  }
  {
    const __m256i b0 = rotl_x4<1>(_mm256_xor_si256(in[1], d1));
    const __m256i b1 = rotl_x4<6>(_mm256_xor_si256(in[7], d2));
    const __m256i b2 = rotl_x4<25>(_mm256_xor_si256(in[13], d3));
    const __m256i b3 = rotl_x4<8>(_mm256_xor_si256(in[19], d4));
    const __m256i b4 = rotl_x4<18>(_mm256_xor_si256(in[20], d0));
    out[10] = chi_x4(b0, b1, b2);
    out[11] = chi_x4(b1, b2, b3);
    out[12] = chi_x4(b2, b3, b4);
    out[13] = chi_x4(b3, b4, b0);
    out[14] = chi_x4(b4, b0, b1);
  }
  {
    const __m256i b0 = rotl_x4<27>(_mm256_xor_si256(in[4], d4));
    const __m256i b1 = rotl_x4<36>(_mm256_xor_si256(in[5], d0));
    const __m256i b2 = rotl_x4<10>(_mm256_xor_si256(in[11], d1));
    const __m256i b3 = rotl_x4<15>(_mm256_xor_si256(in[17], d2));
    const __m256i b4 = rotl_x4<56>(_mm256_xor_si256(in[23], d3));
    out[15] = chi_x4(b0, b1, b2);
    out[16] = chi_x4(b1, b2, b3);
    out[17] = chi_x4(b2, b3, b4);
    out[18] = chi_x4(b3, b4, b0);
    out[19] = chi_x4(b4, b0, b1);
  }
  {
    const __m256i b0 = rotl_x4<62>(_mm256_xor_si256(in[2], d2));
    const __m256i b1 = rotl_x4<55>(_mm256_xor_si256(in[8], d3));
    const __m256i b2 = rotl_x4<39>(_mm256_xor_si256(in[14], d4));
    const __m256i b3 = rotl_x4<41>(_mm256_xor_si256(in[15], d0));
    const __m256i b4 = rotl_x4<2>(_mm256_xor_si256(in[21], d1));
    out[20] = chi_x4(b0, b1, b2);
    out[21] = chi_x4(b1, b2, b3);
    out[22] = chi_x4(b2, b3, b4);
    out[23] = chi_x4(b3, b4, b0);
    out[24] = chi_x4(b4, b0, b1);
  }
}

// Call this only once the processor check has passed; elsewhere its instructions would fault. It
// permutes all four states and takes no mask.
KOVRA_AVX2 void keccak_f1600_x4_avx2(KeccakX4Words& words) {
  // The words are 32-byte aligned (KeccakX4 and the tests align them); unaligned loads cost the
  // same on aligned data and keep a caller's plain array safe.
  __m256i state[25];
  __m256i scratch[25];
  for (size_t i = 0; i < 25; ++i) {
    // The interleaved layout pays off here: four neighbouring words are one lane of the four
    // states, so a plain load fills a register without any transposing.
    state[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words.data() + 4 * i));
  }
  for (size_t round = 0; round < 24; round += 2) {
    keccak_round_x4(state, scratch, ROUND_CONSTANTS[round]);
    keccak_round_x4(scratch, state, ROUND_CONSTANTS[round + 1]);
  }
  for (size_t i = 0; i < 25; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words.data() + 4 * i), state[i]);
  }
  // Both arrays are local copies, so the final state has to be wiped along with the scratch.
  wipe(scratch, sizeof(scratch));
  wipe(state, sizeof(state));
}

bool cpu_has_avx2() {
  // This fills in the processor data that the next call reads; the function runs during static
  // initialisation, to set HAS_AVX2.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#else
bool cpu_has_avx2() { return false; }
#endif

// The processor is asked once; tests may switch the vector path off and on again.
const bool HAS_AVX2 = cpu_has_avx2();
// This must stay below HAS_AVX2, because objects in one source file are initialised in the order
// they are defined.
std::atomic<bool> use_avx2{HAS_AVX2};

}  // namespace

// Only the states named in the mask have a dependable result: the vector path permutes the others
// too, while the scalar path leaves them alone. A caller must not rely on the contents of an
// unselected state afterwards.
void keccak_f1600_x4(KeccakX4Words& words, unsigned states) {
#ifdef KOVRA_KECCAK_AVX2
  // Relaxed order is enough, since the flag publishes no other data and both paths give the same
  // result for the selected states.
  if (use_avx2.load(std::memory_order_relaxed)) {
    keccak_f1600_x4_avx2(words);
    return;
  }
#endif
  keccak_f1600_x4_scalar(words, states);
}

// Bytes are xored into state s from byte `offset` on, singly up to a lane boundary, then by whole
// lanes, then singly again. Nothing is permuted or checked here: s must be below 4 and the range
// must end within the 200-byte state.
void KeccakX4::xor_bytes(size_t s, size_t offset, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_t pos = offset;
  while (n > 0 && pos % 8 != 0) {
    // Byte 13 of state 2 lies in lane 1, so it goes to word 4 * 1 + 2 = 6, shifted left by 8 * 5 =
    // 40 bits.
    words_[4 * (pos / 8) + s] ^= uint64_t{*p++} << (8 * (pos % 8));
    ++pos;
    --n;
  }
  for (; n >= 8; n -= 8, p += 8, pos += 8) {
    words_[4 * (pos / 8) + s] ^= load_le64(p);
  }
  for (; n > 0; --n, ++pos) {
    words_[4 * (pos / 8) + s] ^= uint64_t{*p++} << (8 * (pos % 8));
  }
}

// Mirrors xor_bytes with the same index arithmetic and the same limits. It keeps no position, so
// reading an offset twice without a permutation between gives the same bytes.
void KeccakX4::read_bytes(size_t s, size_t offset, std::span<uint8_t> out) const {
  uint8_t* p = out.data();
  size_t n = out.size();
  size_t pos = offset;
  while (n > 0 && pos % 8 != 0) {
    *p++ = static_cast<uint8_t>(words_[4 * (pos / 8) + s] >> (8 * (pos % 8)));
    ++pos;
    --n;
  }
  for (; n >= 8; n -= 8, p += 8, pos += 8) {
    store_le64(p, words_[4 * (pos / 8) + s]);
  }
  for (; n > 0; --n, ++pos) {
    *p++ = static_cast<uint8_t>(words_[4 * (pos / 8) + s] >> (8 * (pos % 8)));
  }
}

// Clears every fourth word starting at s, so the other three states keep their contents.
void KeccakX4::reset(size_t s) {
  for (size_t i = 0; i < 25; ++i) {
    words_[4 * i + s] = 0;
  }
}

KeccakX4::~KeccakX4() { wipe(words_.data(), sizeof(words_)); }

namespace detail {

bool keccak_x4_vector_available() { return HAS_AVX2; }

// The switch is process-wide. Asking for the vector path on a processor without AVX2 leaves it off
// and returns false, so the result tells which path is now in use.
bool set_keccak_x4_vector(bool enabled) {
  use_avx2.store(enabled && HAS_AVX2, std::memory_order_relaxed);
  return enabled && HAS_AVX2;
}

}  // namespace detail

// Input may arrive in pieces of any size, since pos_ remembers how far the current block is
// filled. A full block is permuted at once, so pos_ is below RATE on return and squeeze always has
// room for its padding.
template <size_t RATE, uint8_t DOMAIN>
void Sponge<RATE, DOMAIN>::absorb(std::span<const uint8_t> input) {
  // A rate of whole lanes lets the lane loop land exactly on RATE, and a rate below 200 leaves
  // part of the state that input never touches directly.
  static_assert(RATE % 8 == 0 && RATE < 200);
  // Once squeezing has begun, pos_ counts output bytes and the padding is already in the state, so
  // further input would have no valid place.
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
  // Either pos_ is now on a lane boundary or no input is left, so a whole lane never straddles two
  // state words.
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
  // At most seven bytes remain and they start on a lane boundary, so they cannot fill the block
  // and no permutation check is needed.
  for (; n > 0; --n, ++p, ++pos_) {
    state_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
  }
}

template <size_t RATE, uint8_t DOMAIN>
void Sponge<RATE, DOMAIN>::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    // The first call closes the message, even when `out` is empty. The domain byte follows the
    // last input byte and 0x80 goes into the last byte of the rate; with pos_ = RATE - 1 both fall
    // into one byte, 0x06 and 0x80 giving 0x86.
    state_[pos_ / 8] ^= uint64_t{DOMAIN} << (8 * (pos_ % 8));
    state_[(RATE - 1) / 8] ^= uint64_t{0x80} << (8 * ((RATE - 1) % 8));
    keccak_f1600(state_);
    pos_ = 0;
    squeezing_ = true;
  }
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    // The next permutation waits until more output is wanted, so reading exactly RATE bytes costs
    // no extra one.
    if (pos_ == RATE) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    // Whole lanes are copied only from a lane boundary; after an uneven read, single bytes go out
    // until the next boundary. Calls therefore continue one stream: 5 bytes and then 3 equal a
    // single read of 8.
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

// The member templates are defined in this source file, so other files can link only against the
// pairs listed here. The rate is 200 minus the capacity, for example 200 - 64 = 136 for SHA3-256;
// the suffix 0x1F marks SHAKE and 0x06 marks SHA3.
template class Sponge<168, 0x1F>;
template class Sponge<136, 0x1F>;
template class Sponge<136, 0x06>;
template class Sponge<72, 0x06>;

// All input is absorbed before the first output byte is written, so `out` may overlap `input`. The
// sponge wipes its state on return.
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

// The output length is not mixed into the hash, so a shorter output is a prefix of a longer one
// for the same input.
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
