// The libsodium-backed primitives: OS randomness, X25519 and ChaCha20-Poly1305.

#include <sodium.h>

#include "kovra/aead.hpp"
#include "kovra/fatal.hpp"
#include "kovra/random.hpp"
#include "kovra/secret.hpp"
#include "kovra/x25519.hpp"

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

void public_key(std::span<const uint8_t, KEY_LEN> secret, std::span<uint8_t, KEY_LEN> out) {
  ensure_sodium();
  if (crypto_scalarmult_curve25519_base(out.data(), secret.data()) != 0) {
    fatal("X25519 base multiplication failed");
  }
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
