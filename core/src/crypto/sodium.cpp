// The libsodium-backed primitives: OS randomness, X25519 and ChaCha20-Poly1305.

#include <sodium.h>

#include "kovra/aead.hpp"
#include "kovra/fatal.hpp"
#include "kovra/random.hpp"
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
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(data.data(), tag.data(), &tag_len, data.data(), data.size(),
                                                     aad.data(), aad.size(), nullptr, nonce.data(), key.data());
}

bool open(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t, NONCE_LEN> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> data, std::span<const uint8_t, TAG_LEN> tag) {
  // libsodium verifies the tag in constant time and decrypts only when it matches.
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(data.data(), nullptr, data.data(), data.size(), tag.data(),
                                                            aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace aead
}  // namespace kovra
