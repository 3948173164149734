// ML-KEM-768: K-PKE and the KEM around it. Polynomials hold int16_t coefficients; the NTT uses
// Montgomery multiplication (R = 2^16) and Barrett reduction from mlkem_field.hpp, so nothing on
// the secret path branches or indexes memory by value. Only matrix sampling branches, on bytes
// expanded from the public seed rho.

#include "kovra/crypto/mlkem768.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "kovra/crypto/secret.hpp"
#include "kovra/crypto/sha3.hpp"
#include "mlkem_field.hpp"
#include "mlkem_poly.hpp"
#include "mlkem_sampling.hpp"

namespace kovra::mlkem768 {
namespace {

using detail::barrett_reduce;
using detail::canonical;
using detail::compress;
using detail::decompress;
using detail::fqmul;
using detail::K;
using detail::LaneJobs;
using detail::load_le;
using detail::N;
using detail::Poly;
using detail::PolyMatrix;
using detail::PolyVec;
using detail::Q;
using detail::reduce_once;
using detail::Scrubbed;
using detail::SHA3_DOMAIN;
using detail::SHAKE_DOMAIN;

constexpr size_t POLY_BYTES = 384;                // 256 values of 12 bits
constexpr size_t POLYVEC_BYTES = K * POLY_BYTES;  // 1152
constexpr size_t U_BYTES = K * 320;               // d_u = 10
constexpr size_t V_BYTES = 128;                   // d_v = 4
static_assert(ENCAPS_KEY_LEN == POLYVEC_BYTES + 32);
static_assert(CIPHERTEXT_LEN == U_BYTES + V_BYTES);
static_assert(DECAPS_KEY_LEN == POLYVEC_BYTES + ENCAPS_KEY_LEN + 32 + 32);

// [SECTION] NTT tables, derived from the root of unity zeta = 17.

constexpr int32_t pow_mod(int32_t base, uint32_t e) {
  int64_t result = 1;
  int64_t b = base % Q;
  for (; e > 0; e >>= 1) {
    if ((e & 1) != 0) {
      result = result * b % Q;
    }
    b = b * b % Q;
  }
  return static_cast<int32_t>(result);
}

constexpr uint32_t bit_reverse7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) {
    r |= ((i >> b) & 1) << (6 - b);
  }
  return r;
}

// montgomery_form returns v * 2^16 mod q, centred on zero.
constexpr int16_t montgomery_form(int32_t v) {
  const auto m = static_cast<int32_t>(((int64_t{v} * 65536) % Q + Q) % Q);
  return static_cast<int16_t>(m > Q / 2 ? m - Q : m);
}

// ZETAS[i] is 17^BitRev7(i) and GAMMAS[i] is 17^(2 BitRev7(i) + 1), both in Montgomery form.
constexpr std::array<int16_t, 128> ZETAS = [] {
  std::array<int16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) {
    z[i] = montgomery_form(pow_mod(17, bit_reverse7(i)));
  }
  return z;
}();
constexpr std::array<int16_t, 128> ZETAS_QINV = [] {
  std::array<int16_t, 128> z{};
  for (size_t i = 0; i < 128; ++i) {
    z[i] = detail::qinv_multiple(ZETAS[i]);
  }
  return z;
}();
constexpr std::array<int16_t, 128> GAMMAS = [] {
  std::array<int16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) {
    g[i] = montgomery_form(pow_mod(17, 2 * bit_reverse7(i) + 1));
  }
  return g;
}();
static_assert(pow_mod(17, 128) == Q - 1);

// Multiplying by R^2 mod q moves a value into Montgomery form; multiplying by R^2 / 128 both
// undoes the R^-1 left by base-case multiplication and applies the 1/128 of the inverse NTT.
constexpr int16_t TO_MONTGOMERY = montgomery_form(montgomery_form(1));
constexpr int16_t INVERSE_NTT_SCALE = montgomery_form(montgomery_form(pow_mod(128, Q - 2)));

// [SECTION] Polynomial arithmetic.

// The layers take their length as a template argument: a constant trip count over two halves
// lets the compiler vectorise the butterflies at -O2 without run-time checks.
template <size_t LEN>
void ntt_layer(Poly& f, size_t& zeta_index) {
  for (size_t block = 0; block < N / (2 * LEN); ++block) {
    const int16_t zeta = ZETAS[zeta_index + block];
    const int16_t zeta_qinv = ZETAS_QINV[zeta_index + block];
    int16_t* lo = f.c.data() + 2 * LEN * block;
    int16_t* hi = lo + LEN;
    for (size_t j = 0; j < LEN; ++j) {
      const int16_t t = fqmul(hi[j], zeta, zeta_qinv);
      hi[j] = static_cast<int16_t>(lo[j] - t);
      lo[j] = static_cast<int16_t>(lo[j] + t);
    }
  }
  zeta_index += N / (2 * LEN);
}

// The inverse transform uses ZETAS from index 127 down to 1. Reversed, they are read in ascending
// order, which lets the compiler vectorise across the short blocks of the first layers too.
constexpr std::array<int16_t, 128> REVERSED_ZETAS = [] {
  std::array<int16_t, 128> z{};
  for (size_t i = 0; i < 128; ++i) {
    z[i] = ZETAS[127 - i];
  }
  return z;
}();
constexpr std::array<int16_t, 128> REVERSED_ZETAS_QINV = [] {
  std::array<int16_t, 128> z{};
  for (size_t i = 0; i < 128; ++i) {
    z[i] = ZETAS_QINV[127 - i];
  }
  return z;
}();

// REDUCE applies Barrett reduction to the sums. Without it the sums at most double per layer, so
// reducing in the fourth layer alone keeps every value within 8q.
template <size_t LEN, bool REDUCE>
void inverse_ntt_layer(Poly& f, size_t& zeta_index) {
  for (size_t block = 0; block < N / (2 * LEN); ++block) {
    const int16_t zeta = REVERSED_ZETAS[zeta_index + block];
    const int16_t zeta_qinv = REVERSED_ZETAS_QINV[zeta_index + block];
    int16_t* lo = f.c.data() + 2 * LEN * block;
    int16_t* hi = lo + LEN;
    for (size_t j = 0; j < LEN; ++j) {
      const int16_t a = lo[j];
      const int16_t b = hi[j];
      const auto sum = static_cast<int16_t>(a + b);
      lo[j] = REDUCE ? barrett_reduce(sum) : sum;
      hi[j] = fqmul(static_cast<int16_t>(b - a), zeta, zeta_qinv);
    }
  }
  zeta_index += N / (2 * LEN);
}

// ntt takes coefficients of magnitude at most q and leaves them Barrett-reduced. Each of the
// seven layers grows them by less than q, so 8q stays inside int16_t.
void ntt(Poly& f) {
  size_t k = 1;
  ntt_layer<128>(f, k);
  ntt_layer<64>(f, k);
  ntt_layer<32>(f, k);
  ntt_layer<16>(f, k);
  ntt_layer<8>(f, k);
  ntt_layer<4>(f, k);
  ntt_layer<2>(f, k);
  for (auto& x : f.c) {
    x = barrett_reduce(x);
  }
}

// inverse_ntt expects Barrett-reduced base-case products (one pending factor R^-1) and returns
// plain coefficients in (-q, q).
void inverse_ntt(Poly& f) {
  size_t k = 0;  // REVERSED_ZETAS[0] is ZETAS[127]
  inverse_ntt_layer<2, false>(f, k);
  inverse_ntt_layer<4, false>(f, k);
  inverse_ntt_layer<8, false>(f, k);
  inverse_ntt_layer<16, true>(f, k);
  inverse_ntt_layer<32, false>(f, k);
  inverse_ntt_layer<64, false>(f, k);
  inverse_ntt_layer<128, false>(f, k);
  constexpr int16_t SCALE_QINV = detail::qinv_multiple(INVERSE_NTT_SCALE);
  for (auto& x : f.c) {
    x = fqmul(x, INVERSE_NTT_SCALE, SCALE_QINV);
  }
}

// Multiplicand is an NTT-domain vector that several products share. Beside each pair (b0, b1)
// it keeps b1 * gamma, so base-case multiplication needs plain products only.
struct Multiplicand {
  PolyVec v;
  std::array<std::array<int16_t, N / 2>, K> odd_gamma;
};

constexpr std::array<int16_t, 128> GAMMAS_QINV = [] {
  std::array<int16_t, 128> g{};
  for (size_t i = 0; i < 128; ++i) {
    g[i] = detail::qinv_multiple(GAMMAS[i]);
  }
  return g;
}();

// prepare gathers the odd coefficients first: multiplying a contiguous row by the tables is a
// loop the compiler vectorises, the strided original is not.
void prepare(Multiplicand& m) {
  Scrubbed<std::array<int16_t, N / 2>> odd;
  for (size_t j = 0; j < K; ++j) {
    for (size_t i = 0; i < N / 2; ++i) {
      odd.value[i] = m.v[j].c[2 * i + 1];
    }
    for (size_t i = 0; i < N / 2; ++i) {
      m.odd_gamma[j][i] = fqmul(odd.value[i], GAMMAS[i], GAMMAS_QINV[i]);
    }
  }
}

// inner_product returns the NTT-domain sum of a[j] * b[j], Barrett-reduced, with the factor R^-1
// of Montgomery multiplication still pending. Products are summed in 32 bits and reduced once:
// with every factor below q in magnitude the six terms of a coefficient stay below 6 q^2, inside
// the range of montgomery_reduce. Accumulating one vector entry at a time keeps the inner loop
// free of reductions, so the compiler vectorises it.
void inner_product(Poly& out, const PolyVec& a, const Multiplicand& b) {
  Scrubbed<std::array<int32_t, N>> acc;
  for (size_t j = 0; j < K; ++j) {
    const int16_t* x = a[j].c.data();
    const int16_t* y = b.v[j].c.data();
    const int16_t* y_odd_gamma = b.odd_gamma[j].data();
    for (size_t i = 0; i < N / 2; ++i) {
      acc.value[2 * i] += int32_t{x[2 * i]} * y[2 * i] + int32_t{x[2 * i + 1]} * y_odd_gamma[i];
      acc.value[2 * i + 1] += int32_t{x[2 * i]} * y[2 * i + 1] + int32_t{x[2 * i + 1]} * y[2 * i];
    }
  }
  for (size_t n = 0; n < N; ++n) {
    out.c[n] = barrett_reduce(detail::montgomery_reduce(acc.value[n]));
  }
}

// [SECTION] Encodings.

void encode12(const Poly& f, uint8_t* out) {
  for (size_t i = 0; i < N / 2; ++i) {
    const auto a0 = static_cast<uint16_t>(canonical(barrett_reduce(f.c[2 * i])));
    const auto a1 = static_cast<uint16_t>(canonical(barrett_reduce(f.c[2 * i + 1])));
    out[3 * i] = static_cast<uint8_t>(a0);
    out[3 * i + 1] = static_cast<uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(a1 >> 4);
  }
}

// decode12 reduces each value modulo q, as ByteDecode_12 does. Six bytes hold four values; the
// reduction runs over the whole polynomial afterwards, in a loop the compiler vectorises.
void decode12(const uint8_t* in, Poly& f) {
  Scrubbed<std::array<uint16_t, N>> decoded;
  auto& values = decoded.value;
  for (size_t i = 0; i < N / 4; ++i) {
    const uint64_t w = load_le<6>(in + 6 * i);
    values[4 * i] = static_cast<uint16_t>(w & 0xFFF);
    values[4 * i + 1] = static_cast<uint16_t>((w >> 12) & 0xFFF);
    values[4 * i + 2] = static_cast<uint16_t>((w >> 24) & 0xFFF);
    values[4 * i + 3] = static_cast<uint16_t>((w >> 36) & 0xFFF);
  }
  for (size_t i = 0; i < N; ++i) {
    f.c[i] = reduce_once(values[i]);
  }
}

// compress_u compresses every coefficient first, in one flat loop that compiles to far fewer
// instructions than compressing inside the packing, then packs the 10-bit values.
void compress_u(const Poly& f, uint8_t* out) {
  Scrubbed<std::array<uint16_t, N>> compressed;
  auto& values = compressed.value;
  for (size_t i = 0; i < N; ++i) {
    values[i] = compress<10>(canonical(barrett_reduce(f.c[i])));
  }
  for (size_t i = 0; i < N / 4; ++i) {
    const uint64_t bits = uint64_t{values[4 * i]} | (uint64_t{values[4 * i + 1]} << 10) |
                          (uint64_t{values[4 * i + 2]} << 20) | (uint64_t{values[4 * i + 3]} << 30);
#pragma GCC unroll 5
    for (size_t j = 0; j < 5; ++j) {
      out[5 * i + j] = static_cast<uint8_t>(bits >> (8 * j));
    }
  }
}

void decompress_u(const uint8_t* in, Poly& f) {
  for (size_t i = 0; i < N / 4; ++i) {
    uint64_t bits = 0;
#pragma GCC unroll 5
    for (size_t j = 0; j < 5; ++j) {
      bits |= uint64_t{in[5 * i + j]} << (8 * j);
    }
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) {
      f.c[4 * i + j] = decompress<10>(static_cast<uint16_t>((bits >> (10 * j)) & 0x3FF));
    }
  }
}

void compress_v(const Poly& f, uint8_t* out) {
  for (size_t i = 0; i < N / 2; ++i) {
    const uint16_t lo = compress<4>(canonical(barrett_reduce(f.c[2 * i])));
    const uint16_t hi = compress<4>(canonical(barrett_reduce(f.c[2 * i + 1])));
    out[i] = static_cast<uint8_t>(lo | (hi << 4));
  }
}

void decompress_v(const uint8_t* in, Poly& f) {
  for (size_t i = 0; i < N / 2; ++i) {
    f.c[2 * i] = decompress<4>(in[i] & 0x0F);
    f.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

// message_to_poly maps each bit of m to 0 or round(q/2) with a mask, not a branch.
void message_to_poly(const uint8_t* m, Poly& f) {
  for (size_t i = 0; i < N; ++i) {
    const auto bit = static_cast<int16_t>((m[i / 8] >> (i % 8)) & 1);
    f.c[i] = static_cast<int16_t>(-bit & ((Q + 1) / 2));
  }
}

void poly_to_message(const Poly& f, uint8_t* m) {
  for (size_t i = 0; i < N / 8; ++i) {
    uint8_t byte = 0;
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j) {
      byte |= static_cast<uint8_t>(compress<1>(canonical(barrett_reduce(f.c[8 * i + j]))) << j);
    }
    m[i] = byte;
  }
}

// [SECTION] K-PKE.

std::span<const uint8_t, 32> rho_of(std::span<const uint8_t, ENCAPS_KEY_LEN> ek_pke) {
  return ek_pke.subspan<POLYVEC_BYTES, 32>();
}

// pke_keygen leaves A in `a` for callers that keep it.
void pke_keygen(std::span<const uint8_t, SEED_LEN> d, std::span<uint8_t, ENCAPS_KEY_LEN> ek_pke,
                std::span<uint8_t, POLYVEC_BYTES> dk_pke, PolyMatrix& a) {
  // (rho, sigma) = G(d || k).
  Scrubbed<std::array<uint8_t, 33>> g_input;
  std::copy(d.begin(), d.end(), g_input.value.begin());
  g_input.value[32] = static_cast<uint8_t>(K);
  Scrubbed<std::array<uint8_t, 64>> rho_sigma;
  sha3_512(g_input.value, rho_sigma.value);
  const std::span<const uint8_t, 32> rho(rho_sigma.value.data(), 32);
  const std::span<const uint8_t, 32> sigma(rho_sigma.value.data() + 32, 32);

  Scrubbed<Multiplicand> s;
  Scrubbed<PolyVec> e;
  {
    LaneJobs jobs;
    jobs.add_matrix(rho, false, a);
    jobs.add_noise(sigma, 0, s.value.v);
    jobs.add_noise(sigma, static_cast<uint8_t>(K), e.value);
    jobs.run();
  }
  for (size_t i = 0; i < K; ++i) {
    ntt(s.value.v[i]);
    ntt(e.value[i]);
  }
  prepare(s.value);

  for (size_t i = 0; i < K; ++i) {
    Poly t;
    inner_product(t, a[i], s.value);
    for (size_t n = 0; n < N; ++n) {
      t.c[n] = static_cast<int16_t>(fqmul(t.c[n], TO_MONTGOMERY) + e.value[i].c[n]);
    }
    encode12(t, ek_pke.data() + i * POLY_BYTES);
    encode12(s.value.v[i], dk_pke.data() + i * POLY_BYTES);
  }
  std::copy(rho.begin(), rho.end(), ek_pke.begin() + POLYVEC_BYTES);
}

// EncryptionNoise is y, e1 and e2 of K-PKE.Encrypt, all drawn from PRF(r, 0..6).
struct EncryptionNoise {
  std::array<Poly, 2 * K + 1> polys;
  std::span<Poly, K> y() { return std::span(polys).first<K>(); }
  std::span<Poly, K> e1() { return std::span(polys).subspan<K, K>(); }
  Poly& e2() { return polys[2 * K]; }
};

// pke_encrypt takes A transposed and the noise already sampled, so that their sponges can share
// permutations with the caller's other hashing.
void pke_encrypt(std::span<const uint8_t, ENCAPS_KEY_LEN> ek_pke, const PolyMatrix& a_transposed,
                 EncryptionNoise& noise, std::span<const uint8_t, 32> m, std::span<uint8_t, CIPHERTEXT_LEN> ct) {
  PolyVec t_hat;
  for (size_t i = 0; i < K; ++i) {
    decode12(ek_pke.data() + i * POLY_BYTES, t_hat[i]);
  }

  Scrubbed<Multiplicand> y;
  for (size_t i = 0; i < K; ++i) {
    y.value.v[i] = noise.y()[i];
    ntt(y.value.v[i]);
  }
  prepare(y.value);

  // u = NTT^-1(A^T y) + e1; inverse_ntt leaves (-q, q) and e1 is tiny, so the sum fits.
  Scrubbed<Poly> u;
  for (size_t i = 0; i < K; ++i) {
    inner_product(u.value, a_transposed[i], y.value);
    inverse_ntt(u.value);
    for (size_t n = 0; n < N; ++n) {
      u.value.c[n] = static_cast<int16_t>(u.value.c[n] + noise.e1()[i].c[n]);
    }
    compress_u(u.value, ct.data() + i * 320);
  }

  // v = NTT^-1(t^T y) + e2 + Decompress_1(m).
  Scrubbed<Poly> v;
  Scrubbed<Poly> mu;
  message_to_poly(m.data(), mu.value);
  inner_product(v.value, t_hat, y.value);
  inverse_ntt(v.value);
  for (size_t n = 0; n < N; ++n) {
    v.value.c[n] = static_cast<int16_t>(v.value.c[n] + noise.e2().c[n] + mu.value.c[n]);
  }
  compress_v(v.value, ct.data() + U_BYTES);
}

void pke_decrypt(std::span<const uint8_t, POLYVEC_BYTES> dk_pke, std::span<const uint8_t, CIPHERTEXT_LEN> ct,
                 std::span<uint8_t, 32> m) {
  Scrubbed<Multiplicand> u;
  for (size_t i = 0; i < K; ++i) {
    decompress_u(ct.data() + i * 320, u.value.v[i]);
    ntt(u.value.v[i]);
  }
  prepare(u.value);
  Scrubbed<PolyVec> s_hat;
  for (size_t i = 0; i < K; ++i) {
    decode12(dk_pke.data() + i * POLY_BYTES, s_hat.value[i]);
  }
  // w = v - NTT^-1(s^T u).
  Scrubbed<Poly> w;
  inner_product(w.value, s_hat.value, u.value);
  inverse_ntt(w.value);
  Scrubbed<Poly> v;
  decompress_v(ct.data() + U_BYTES, v.value);
  for (size_t n = 0; n < N; ++n) {
    w.value.c[n] = static_cast<int16_t>(v.value.c[n] - w.value.c[n]);
  }
  poly_to_message(w.value, m.data());
}

// value_barrier hides a value from the optimiser so it cannot turn mask arithmetic back into a
// branch.
uint32_t value_barrier(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// [SECTION] The expanded decapsulation key: dk, then A^T as 16-bit little-endian values.

constexpr size_t MATRIX_OFFSET = DECAPS_KEY_LEN;
static_assert(EXPANDED_DECAPS_KEY_LEN == MATRIX_OFFSET + K * K * N * 2);

// store_transposed writes A^T, entry [i][j] = A[j][i], after the key. On a little-endian machine
// the stored form is the in-memory form, so both directions are plain copies.
void store_transposed(const PolyMatrix& a, std::span<uint8_t, EXPANDED_DECAPS_KEY_LEN> dk) {
  uint8_t* out = dk.data() + MATRIX_OFFSET;
  for (size_t i = 0; i < K; ++i) {
    for (size_t j = 0; j < K; ++j) {
      const Poly& entry = a[j][i];
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, entry.c.data(), sizeof(entry.c));
        out += sizeof(entry.c);
      } else {
        for (const int16_t c : entry.c) {
          const auto v = static_cast<uint16_t>(c);
          *out++ = static_cast<uint8_t>(v);
          *out++ = static_cast<uint8_t>(v >> 8);
        }
      }
    }
  }
}

void load_transposed(std::span<const uint8_t, EXPANDED_DECAPS_KEY_LEN> dk, PolyMatrix& a_transposed) {
  const uint8_t* in = dk.data() + MATRIX_OFFSET;
  for (auto& row : a_transposed) {
    for (Poly& entry : row) {
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(entry.c.data(), in, sizeof(entry.c));
        in += sizeof(entry.c);
      } else {
        for (auto& c : entry.c) {
          c = static_cast<int16_t>(in[0] | (in[1] << 8));
          in += 2;
        }
      }
    }
  }
}

void keygen_with_matrix(std::span<const uint8_t, SEED_LEN> d, std::span<const uint8_t, SEED_LEN> z,
                        std::span<uint8_t, ENCAPS_KEY_LEN> ek, std::span<uint8_t, DECAPS_KEY_LEN> dk, PolyMatrix& a) {
  // dk = dk_pke || ek || H(ek) || z.
  pke_keygen(d, ek, dk.first<POLYVEC_BYTES>(), a);
  std::copy(ek.begin(), ek.end(), dk.begin() + POLYVEC_BYTES);
  sha3_256(ek, dk.subspan<POLYVEC_BYTES + ENCAPS_KEY_LEN, 32>());
  std::copy(z.begin(), z.end(), dk.begin() + POLYVEC_BYTES + ENCAPS_KEY_LEN + 32);
}

// decaps_with is decapsulation given A^T, or sampling it from rho when a_transposed is null.
void decaps_with(std::span<const uint8_t, DECAPS_KEY_LEN> dk, const PolyMatrix* a_transposed,
                 std::span<const uint8_t, CIPHERTEXT_LEN> ct, std::span<uint8_t, SHARED_KEY_LEN> shared_key) {
  const auto dk_pke = dk.first<POLYVEC_BYTES>();
  const auto ek_pke = dk.subspan<POLYVEC_BYTES, ENCAPS_KEY_LEN>();
  const auto h = dk.subspan<POLYVEC_BYTES + ENCAPS_KEY_LEN, 32>();
  const auto z = dk.subspan<POLYVEC_BYTES + ENCAPS_KEY_LEN + 32, 32>();

  // m' = Decrypt(dk_pke, c); (K', r') = G(m' || h).
  Scrubbed<std::array<uint8_t, 64>> g_input;
  pke_decrypt(dk_pke, ct, std::span<uint8_t, 32>(g_input.value.data(), 32));
  std::copy(h.begin(), h.end(), g_input.value.begin() + 32);
  Scrubbed<std::array<uint8_t, 64>> key_and_r;
  sha3_512(g_input.value, key_and_r.value);

  // K_bar = J(z || c), the implicit-rejection key, takes nine permutations in one state; the
  // noise of the re-encryption, and A^T when it must be sampled, fill the other three.
  Scrubbed<std::array<uint8_t, SHARED_KEY_LEN>> rejection_key;
  PolyMatrix sampled;
  Scrubbed<EncryptionNoise> noise;
  {
    LaneJobs jobs;
    jobs.add_digest(SHAKE_DOMAIN, z, ct, rejection_key.value);
    if (a_transposed == nullptr) {
      jobs.add_matrix(rho_of(ek_pke), true, sampled);
      a_transposed = &sampled;
    }
    jobs.add_noise(std::span<const uint8_t, 32>(key_and_r.value.data() + 32, 32), 0, noise.value.polys);
    jobs.run();
  }

  // Re-encrypt and compare every byte, then select the key with a mask.
  Scrubbed<std::array<uint8_t, CIPHERTEXT_LEN>> ct_again;
  pke_encrypt(ek_pke, *a_transposed, noise.value, std::span<const uint8_t, 32>(g_input.value.data(), 32),
              ct_again.value);
  uint32_t diff = 0;
  for (size_t i = 0; i < CIPHERTEXT_LEN; ++i) {
    diff |= static_cast<uint32_t>(ct[i] ^ ct_again.value[i]);
  }
  // mask is 0xFF when the ciphertexts differ, 0x00 when they match.
  const auto mask = static_cast<uint8_t>(0u - ((value_barrier(diff) + 0xFF) >> 8));
  for (size_t i = 0; i < SHARED_KEY_LEN; ++i) {
    const uint8_t good = key_and_r.value[i];
    shared_key[i] = static_cast<uint8_t>(good ^ (mask & (good ^ rejection_key.value[i])));
  }
}

}  // namespace

void keygen(std::span<const uint8_t, SEED_LEN> d, std::span<const uint8_t, SEED_LEN> z,
            std::span<uint8_t, ENCAPS_KEY_LEN> ek, std::span<uint8_t, DECAPS_KEY_LEN> dk) {
  PolyMatrix a;
  keygen_with_matrix(d, z, ek, dk, a);
}

void keygen_expanded(std::span<const uint8_t, SEED_LEN> d, std::span<const uint8_t, SEED_LEN> z,
                     std::span<uint8_t, ENCAPS_KEY_LEN> ek, std::span<uint8_t, EXPANDED_DECAPS_KEY_LEN> dk) {
  PolyMatrix a;
  keygen_with_matrix(d, z, ek, dk.first<DECAPS_KEY_LEN>(), a);
  store_transposed(a, dk);
}

void encaps(std::span<const uint8_t, ENCAPS_KEY_LEN> ek, std::span<const uint8_t, SEED_LEN> m,
            std::span<uint8_t, CIPHERTEXT_LEN> ct, std::span<uint8_t, SHARED_KEY_LEN> shared_key) {
  // H(ek) takes nine permutations in one state while A^T is sampled in the other three.
  Scrubbed<std::array<uint8_t, 64>> g_input;
  std::copy(m.begin(), m.end(), g_input.value.begin());
  PolyMatrix a_transposed;
  LaneJobs jobs;
  jobs.add_digest(SHA3_DOMAIN, ek, {}, std::span<uint8_t, 32>(g_input.value.data() + 32, 32));
  jobs.add_matrix(rho_of(ek), true, a_transposed);
  jobs.run();

  // (K, r) = G(m || H(ek)).
  Scrubbed<std::array<uint8_t, 64>> key_and_r;
  sha3_512(g_input.value, key_and_r.value);
  Scrubbed<EncryptionNoise> noise;
  jobs.add_noise(std::span<const uint8_t, 32>(key_and_r.value.data() + 32, 32), 0, noise.value.polys);
  jobs.run();
  pke_encrypt(ek, a_transposed, noise.value, m, ct);
  std::copy_n(key_and_r.value.begin(), SHARED_KEY_LEN, shared_key.begin());
}

void decaps(std::span<const uint8_t, DECAPS_KEY_LEN> dk, std::span<const uint8_t, CIPHERTEXT_LEN> ct,
            std::span<uint8_t, SHARED_KEY_LEN> shared_key) {
  decaps_with(dk, nullptr, ct, shared_key);
}

void decaps_expanded(std::span<const uint8_t, EXPANDED_DECAPS_KEY_LEN> dk, std::span<const uint8_t, CIPHERTEXT_LEN> ct,
                     std::span<uint8_t, SHARED_KEY_LEN> shared_key) {
  PolyMatrix a_transposed;
  load_transposed(dk, a_transposed);
  decaps_with(dk.first<DECAPS_KEY_LEN>(), &a_transposed, ct, shared_key);
}

bool check_encapsulation_key(std::span<const uint8_t, ENCAPS_KEY_LEN> ek) {
  for (size_t i = 0; i < POLYVEC_BYTES; i += 3) {
    const uint16_t b0 = ek[i];
    const uint16_t b1 = ek[i + 1];
    const uint16_t b2 = ek[i + 2];
    if (static_cast<uint16_t>(b0 + 256 * (b1 & 0x0F)) >= Q) {
      return false;
    }
    if (static_cast<uint16_t>((b1 >> 4) + 16 * b2) >= Q) {
      return false;
    }
  }
  return true;
}

}  // namespace kovra::mlkem768
