#pragma once
// Arithmetic modulo q = 3329 for ML-KEM-768. Every function here runs in constant time: no branch
// and no memory index depends on its arguments, because decapsulation feeds it secret values.

#include <cstdint>

namespace kovra::mlkem768::detail {

inline constexpr int16_t Q = 3329;
// q^-1 modulo 2^16, for Montgomery reduction with R = 2^16.
inline constexpr uint32_t Q_INV = 62209;
static_assert((uint32_t{Q} * Q_INV) % 65536 == 1);

// mul_low and mul_high are the two halves of a 16 x 16-bit product; written this way the
// compiler turns loops over them into packed 16-bit multiplies.
constexpr int16_t mul_low(int16_t a, int16_t b) { return static_cast<int16_t>(int32_t{a} * b); }
constexpr int16_t mul_high(int16_t a, int16_t b) { return static_cast<int16_t>((int32_t{a} * b) >> 16); }

// montgomery_reduce returns a * 2^-16 mod q in (-q, q) for |a| < q * 2^15.
constexpr int16_t montgomery_reduce(int32_t a) {
  const auto t = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) * Q_INV));
  return static_cast<int16_t>((a - int32_t{t} * Q) >> 16);
}

// qinv_multiple returns b * q^-1 mod 2^16, precomputed for a fixed factor of fqmul.
constexpr int16_t qinv_multiple(int16_t b) { return mul_low(b, static_cast<int16_t>(Q_INV)); }

// fqmul returns a * b * 2^-16 mod q in (-q, q) for |a * b| < q * 2^15, given b_qinv =
// qinv_multiple(b). It is montgomery_reduce(a * b): the low halves of a * b and t * q agree,
// so the difference of the high halves is exact.
constexpr int16_t fqmul(int16_t a, int16_t b, int16_t b_qinv) {
  const int16_t t = mul_low(a, b_qinv);
  return static_cast<int16_t>(mul_high(a, b) - mul_high(t, Q));
}

constexpr int16_t fqmul(int16_t a, int16_t b) { return fqmul(a, b, qinv_multiple(b)); }

// barrett_reduce returns a representative of a mod q in [-(q-1)/2, (q-1)/2]. It computes
// t = round(a * V / 2^26) through the high half of a * V, which rounds the same way.
constexpr int16_t barrett_reduce(int16_t a) {
  constexpr int16_t V = ((1 << 26) + Q / 2) / Q;
  const auto t = static_cast<int16_t>((mul_high(a, V) + (1 << 9)) >> 10);
  return static_cast<int16_t>(a - mul_low(t, Q));
}

// canonical maps (-q, q) onto [0, q).
constexpr int16_t canonical(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & Q)); }

// reduce_once maps [0, 2^12) onto [0, q) where the input is below 2q.
constexpr int16_t reduce_once(uint16_t a) { return canonical(static_cast<int16_t>(a - Q)); }

// compress returns round(2^D * x / q) mod 2^D for x in [0, q). The division by 2q is a
// multiplication by a 40-bit reciprocal, which is exact over the whole range (the tests check
// every x) and never becomes a variable-time divide instruction.
template <int D>
constexpr uint16_t compress(int16_t x) {
  static_assert(D >= 1 && D <= 11);
  constexpr uint64_t M = ((uint64_t{1} << 40) + 2 * Q - 1) / (2 * Q);
  const uint64_t n = (static_cast<uint64_t>(static_cast<uint16_t>(x)) << (D + 1)) + Q;
  return static_cast<uint16_t>(((n * M) >> 40) & ((1u << D) - 1));
}

// decompress returns round(q * y / 2^D) for y in [0, 2^D).
template <int D>
constexpr int16_t decompress(uint16_t y) {
  return static_cast<int16_t>((uint32_t{y} * Q + (1u << (D - 1))) >> D);
}

}  // namespace kovra::mlkem768::detail
