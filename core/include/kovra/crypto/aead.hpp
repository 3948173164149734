#pragma once
// ChaCha20-Poly1305 (RFC 8439, IETF nonce) over libsodium, in place with a detached tag, so
// sealing a record copies nothing.

#include <cstdint>
#include <span>

namespace kovra::aead {

inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t NONCE_LEN = 12;
inline constexpr size_t TAG_LEN = 16;

// seal encrypts `data` in place and writes the tag.
void seal(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t, NONCE_LEN> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> data, std::span<uint8_t, TAG_LEN> tag);

// open verifies the tag in constant time before anything is decrypted; on success `data` holds
// the plaintext and it returns true. On a bad tag it returns false and leaves `data` untouched.
[[nodiscard]] bool open(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t, NONCE_LEN> nonce,
                        std::span<const uint8_t> aad, std::span<uint8_t> data, std::span<const uint8_t, TAG_LEN> tag);

}  // namespace kovra::aead
