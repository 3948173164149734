#pragma once
// X25519 (RFC 7748) over libsodium.

#include <cstdint>
#include <span>

namespace kovra::x25519 {

inline constexpr size_t KEY_LEN = 32;

// public_key writes the public key of a 32-byte secret.
void public_key(std::span<const uint8_t, KEY_LEN> secret, std::span<uint8_t, KEY_LEN> out);

// shared_secret writes X25519(secret, peer_public). It returns false, leaving `out` zeroed,
// when the result is all zero (a non-contributory peer key such as a low-order point).
[[nodiscard]] bool shared_secret(std::span<const uint8_t, KEY_LEN> secret,
                                 std::span<const uint8_t, KEY_LEN> peer_public, std::span<uint8_t, KEY_LEN> out);

}  // namespace kovra::x25519
