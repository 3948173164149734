// The libsodium-backed primitives: OS randomness, X25519 and ChaCha20-Poly1305.

#include <sodium.h>

#include <array>

#include "kovra/crypto/aead.hpp"
#include "kovra/crypto/random.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/fatal.hpp"

namespace kovra {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    fatal("libsodium failed to initialise");
  }
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

uint8_t random_byte() {
  uint8_t b;
  random_bytes({&b, 1});
  return b;
}

namespace x25519 {

namespace {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, just enough to map an Edwards point to
// its Montgomery u-coordinate. Every operation runs the same instructions whatever the values.
__extension__ using Wide = unsigned __int128;
constexpr uint64_t LIMB_MASK = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

Fe fe_from_bytes(const uint8_t* s) {
  uint64_t w[4];
  for (size_t i = 0; i < 4; ++i) {
    w[i] = 0;
    for (size_t b = 0; b < 8; ++b) {
      w[i] |= uint64_t{s[8 * i + b]} << (8 * b);
    }
  }
  // Bit 255 is dropped: in a compressed Edwards point it is the sign of x, not part of y.
  return Fe{{w[0] & LIMB_MASK, ((w[0] >> 51) | (w[1] << 13)) & LIMB_MASK, ((w[1] >> 38) | (w[2] << 26)) & LIMB_MASK,
             ((w[2] >> 25) | (w[3] << 39)) & LIMB_MASK, (w[3] >> 12) & LIMB_MASK}};
}

Fe fe_add(const Fe& f, const Fe& g) {
  Fe h;
  for (size_t i = 0; i < 5; ++i) {
    h.v[i] = f.v[i] + g.v[i];
  }
  return h;
}

// fe_sub adds 2p first, so limbs below 2^52 never wrap.
Fe fe_sub(const Fe& f, const Fe& g) {
  constexpr uint64_t TWO_P0 = 2 * (LIMB_MASK - 18);
  constexpr uint64_t TWO_P = 2 * LIMB_MASK;
  Fe h;
  h.v[0] = f.v[0] + TWO_P0 - g.v[0];
  for (size_t i = 1; i < 5; ++i) {
    h.v[i] = f.v[i] + TWO_P - g.v[i];
  }
  return h;
}

// fe_carry folds five wide column sums back into 51-bit limbs.
Fe fe_carry(Wide r0, Wide r1, Wide r2, Wide r3, Wide r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  Fe h{{static_cast<uint64_t>(r0) & LIMB_MASK, static_cast<uint64_t>(r1) & LIMB_MASK,
        static_cast<uint64_t>(r2) & LIMB_MASK, static_cast<uint64_t>(r3) & LIMB_MASK,
        static_cast<uint64_t>(r4) & LIMB_MASK}};
  h.v[0] += 19 * static_cast<uint64_t>(r4 >> 51);
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= LIMB_MASK;
  return h;
}

Wide wide_mul(uint64_t a, uint64_t b) { return static_cast<Wide>(a) * b; }

Fe fe_mul(const Fe& f, const Fe& g) {
  const uint64_t g1_19 = 19 * g.v[1];
  const uint64_t g2_19 = 19 * g.v[2];
  const uint64_t g3_19 = 19 * g.v[3];
  const uint64_t g4_19 = 19 * g.v[4];
  const uint64_t* a = f.v;
  const uint64_t* b = g.v;
  return fe_carry(
      wide_mul(a[0], b[0]) + wide_mul(a[1], g4_19) + wide_mul(a[2], g3_19) + wide_mul(a[3], g2_19) +
          wide_mul(a[4], g1_19),
      wide_mul(a[0], b[1]) + wide_mul(a[1], b[0]) + wide_mul(a[2], g4_19) + wide_mul(a[3], g3_19) +
          wide_mul(a[4], g2_19),
      wide_mul(a[0], b[2]) + wide_mul(a[1], b[1]) + wide_mul(a[2], b[0]) + wide_mul(a[3], g4_19) +
          wide_mul(a[4], g3_19),
      wide_mul(a[0], b[3]) + wide_mul(a[1], b[2]) + wide_mul(a[2], b[1]) + wide_mul(a[3], b[0]) + wide_mul(a[4], g4_19),
      wide_mul(a[0], b[4]) + wide_mul(a[1], b[3]) + wide_mul(a[2], b[2]) + wide_mul(a[3], b[1]) + wide_mul(a[4], b[0]));
}

// fe_square is fe_mul(f, f) with the symmetric products taken once.
Fe fe_square(const Fe& f) {
  const uint64_t* a = f.v;
  const uint64_t a0_2 = 2 * a[0];
  const uint64_t a1_2 = 2 * a[1];
  const uint64_t a2_38 = 38 * a[2];
  const uint64_t a3_19 = 19 * a[3];
  const uint64_t a3_38 = 38 * a[3];
  const uint64_t a4_19 = 19 * a[4];
  return fe_carry(wide_mul(a[0], a[0]) + wide_mul(38 * a[1], a[4]) + wide_mul(a2_38, a[3]),
                  wide_mul(a0_2, a[1]) + wide_mul(a2_38, a[4]) + wide_mul(a3_19, a[3]),
                  wide_mul(a0_2, a[2]) + wide_mul(a[1], a[1]) + wide_mul(a3_38, a[4]),
                  wide_mul(a0_2, a[3]) + wide_mul(a1_2, a[2]) + wide_mul(a4_19, a[4]),
                  wide_mul(a0_2, a[4]) + wide_mul(a1_2, a[3]) + wide_mul(a[2], a[2]));
}

Fe fe_square_times(Fe f, int times) {
  for (int i = 0; i < times; ++i) {
    f = fe_square(f);
  }
  return f;
}

// fe_invert raises z to p - 2 = 2^255 - 21 along a fixed chain (254 squarings, 11 products).
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_square(z);
  const Fe z9 = fe_mul(fe_square_times(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_square(z11), z9);                 // z^(2^5 - 1)
  const Fe z_10_0 = fe_mul(fe_square_times(z_5_0, 5), z_5_0);  // z^(2^10 - 1)
  const Fe z_20_0 = fe_mul(fe_square_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_square_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_square_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_square_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_square_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_square_times(z_200_0, 50), z_50_0);
  return fe_mul(fe_square_times(z_250_0, 5), z11);  // z^(2^255 - 32 + 11)
}

// fe_to_bytes writes the canonical value in [0, p).
void fe_to_bytes(Fe h, uint8_t* out) {
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= LIMB_MASK;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= LIMB_MASK;
  }
  // Now h < 2^255. q is 1 exactly when h >= p, found by the carry out of h + 19.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (size_t i = 1; i < 5; ++i) {
    q = (h.v[i] + q) >> 51;
  }
  h.v[0] += 19 * q;
  for (size_t i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= LIMB_MASK;
  }
  h.v[4] &= LIMB_MASK;
  const uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                         (h.v[3] >> 39) | (h.v[4] << 12)};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t b = 0; b < 8; ++b) {
      out[8 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
    }
  }
}

}  // namespace

void public_key(std::span<const uint8_t, KEY_LEN> secret, std::span<uint8_t, KEY_LEN> out) {
  ensure_sodium();
  // The Montgomery ladder spends as long on the base point as on any other. The Edwards form of
  // the same curve has a precomputed table for its base point, whose image under the birational
  // map is u = 9; so the clamped scalar times the Edwards base point, mapped by
  // u = (1 + y) / (1 - y), is the X25519 public key at about half the cost. The clamped scalar
  // is a nonzero multiple of 8 below the group order times 8, so the product is never the
  // identity and 1 - y never vanishes.
  Secret<KEY_LEN> scalar(secret);
  scalar.data()[0] &= 248;
  scalar.data()[31] &= 127;
  scalar.data()[31] |= 64;
  std::array<uint8_t, 32> edwards{};
  if (crypto_scalarmult_ed25519_base_noclamp(edwards.data(), scalar.data()) != 0) {
    fatal("Edwards base multiplication failed");
  }
  scalar.wipe();
  const Fe y = fe_from_bytes(edwards.data());
  const Fe one{{1, 0, 0, 0, 0}};
  fe_to_bytes(fe_mul(fe_add(one, y), fe_invert(fe_sub(one, y))), out.data());
}

bool shared_secret(std::span<const uint8_t, KEY_LEN> secret, std::span<const uint8_t, KEY_LEN> peer_public,
                   std::span<uint8_t, KEY_LEN> out) {
  ensure_sodium();
  // libsodium refuses an all-zero result itself; the explicit check keeps that promise here
  // whatever the library version does.
  int rc = crypto_scalarmult_curve25519(out.data(), secret.data(), peer_public.data());
  if (rc != 0 || sodium_is_zero(out.data(), out.size())) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace x25519

namespace aead {

void seal(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t, NONCE_LEN> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> data, std::span<uint8_t, TAG_LEN> tag) {
  // Initialisation also selects the vectorised ChaCha20 and Poly1305 code; without it the
  // library runs its portable fallback at a third of the speed.
  ensure_sodium();
  unsigned long long tag_len = 0;
  // The output pointer is declared non-null even for an empty record, whose span may hold null.
  uint8_t placeholder = 0;
  uint8_t* out = data.empty() ? &placeholder : data.data();
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag.data(), &tag_len, data.data(), data.size(), aad.data(),
                                                     aad.size(), nullptr, nonce.data(), key.data());
}

bool open(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t, NONCE_LEN> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> data, std::span<const uint8_t, TAG_LEN> tag) {
  ensure_sodium();
  // libsodium's detached decryption zeroes its output when the tag fails, and the output is the
  // record itself here. So the RFC 8439 tag is computed from the construction's own primitives
  // and checked first; only a record that verifies is decrypted.
  Secret<crypto_onetimeauth_poly1305_KEYBYTES> mac_key;
  crypto_stream_chacha20_ietf(mac_key.data(), mac_key.size(), nonce.data(), key.data());
  crypto_onetimeauth_poly1305_state mac;
  crypto_onetimeauth_poly1305_init(&mac, mac_key.data());
  static constexpr uint8_t ZEROS[16] = {};
  crypto_onetimeauth_poly1305_update(&mac, aad.data(), aad.size());
  crypto_onetimeauth_poly1305_update(&mac, ZEROS, (16 - aad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&mac, data.data(), data.size());
  crypto_onetimeauth_poly1305_update(&mac, ZEROS, (16 - data.size() % 16) % 16);
  uint8_t lengths[16];
  for (size_t i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(static_cast<uint64_t>(aad.size()) >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(data.size()) >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
  Secret<TAG_LEN> expected;
  crypto_onetimeauth_poly1305_final(&mac, expected.data());
  sodium_memzero(&mac, sizeof mac);
  if (crypto_verify_16(expected.data(), tag.data()) != 0) {
    return false;
  }
  // Block 0 of the key stream made the MAC key; the text starts at block 1.
  if (!data.empty()) {
    crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce.data(), 1, key.data());
  }
  return true;
}

}  // namespace aead
}  // namespace kovra
