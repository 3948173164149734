#pragma once
// ML-KEM-768 of FIPS 203 (final): key generation from the seeds d and z, encapsulation from 32
// given random bytes, and decapsulation with implicit rejection, which never fails.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovra::mlkem768 {

inline constexpr size_t ENCAPS_KEY_LEN = 1184;
inline constexpr size_t DECAPS_KEY_LEN = 2400;
inline constexpr size_t CIPHERTEXT_LEN = 1088;
inline constexpr size_t SHARED_KEY_LEN = 32;
inline constexpr size_t SEED_LEN = 32;

// keygen is ML-KEM.KeyGen_internal(d, z).
void keygen(std::span<const uint8_t, SEED_LEN> d, std::span<const uint8_t, SEED_LEN> z,
            std::span<uint8_t, ENCAPS_KEY_LEN> ek, std::span<uint8_t, DECAPS_KEY_LEN> dk);

// encaps is ML-KEM.Encaps_internal(ek, m): it writes the ciphertext and the shared key. It does
// not check the key; callers run check_encapsulation_key first where the key is untrusted.
void encaps(std::span<const uint8_t, ENCAPS_KEY_LEN> ek, std::span<const uint8_t, SEED_LEN> m,
            std::span<uint8_t, CIPHERTEXT_LEN> ct, std::span<uint8_t, SHARED_KEY_LEN> shared_key);

// decaps is ML-KEM.Decaps_internal(dk, c): a damaged ciphertext yields the implicit-rejection
// key. No branch or memory index depends on secret data.
void decaps(std::span<const uint8_t, DECAPS_KEY_LEN> dk, std::span<const uint8_t, CIPHERTEXT_LEN> ct,
            std::span<uint8_t, SHARED_KEY_LEN> shared_key);

// An expanded decapsulation key is the decapsulation key followed by the matrix A^T that every
// decapsulation's re-encryption samples from rho, as 16-bit little-endian NTT-domain values. rho
// is public, so the matrix adds nothing secret; keeping it spares the holder of a key that stays
// in its own process the sampling on each decapsulation.
inline constexpr size_t EXPANDED_DECAPS_KEY_LEN = DECAPS_KEY_LEN + 3 * 3 * 256 * 2;

// keygen_expanded is keygen writing the expanded key; its first DECAPS_KEY_LEN bytes are the
// decapsulation key keygen writes.
void keygen_expanded(std::span<const uint8_t, SEED_LEN> d, std::span<const uint8_t, SEED_LEN> z,
                     std::span<uint8_t, ENCAPS_KEY_LEN> ek, std::span<uint8_t, EXPANDED_DECAPS_KEY_LEN> dk);

// decaps_expanded is decaps with a key from keygen_expanded, and gives the same key.
void decaps_expanded(std::span<const uint8_t, EXPANDED_DECAPS_KEY_LEN> dk, std::span<const uint8_t, CIPHERTEXT_LEN> ct,
                     std::span<uint8_t, SHARED_KEY_LEN> shared_key);

// check_encapsulation_key returns true when all 768 packed 12-bit values are below 3329; the
// trailing 32-byte seed is not examined.
bool check_encapsulation_key(std::span<const uint8_t, ENCAPS_KEY_LEN> ek);

}  // namespace kovra::mlkem768
