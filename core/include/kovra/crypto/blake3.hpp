#pragma once
// BLAKE3: plain hashing, keyed hashing and key derivation, with 32-byte output by default and
// extended output on request; Hasher feeds input in pieces.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kovra::blake3 {

inline constexpr size_t OUT_LEN = 32;
inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t BLOCK_LEN = 64;
inline constexpr size_t CHUNK_LEN = 1024;

class Hasher {
 public:
  // A default Hasher computes the plain hash.
  Hasher();
  // keyed starts a keyed hash under a 32-byte key.
  static Hasher keyed(std::span<const uint8_t, KEY_LEN> key);
  // derive_key starts the derive-key mode for `context`; the key material follows via update.
  static Hasher derive_key(std::string_view context);
  // The destructor zeroes the whole state: keyed and derive-key hashers hold key material.
  ~Hasher();
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);

  void update(std::span<const uint8_t> input);
  // finalize writes out.size() bytes of output (any length) and leaves the state as it was,
  // so more input may follow.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, OUT_LEN> finalize() const;

 private:
  Hasher(std::span<const uint32_t, 8> key_words, uint32_t flags);
  void push_chaining_value(std::span<const uint32_t, 8> cv, uint64_t total_chunks);
  void wipe_state();

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  // The chunk being filled. Bytes of block_ past block_len_ are stale, never read.
  std::array<uint32_t, 8> chunk_cv_;
  uint64_t chunk_counter_ = 0;
  std::array<uint8_t, BLOCK_LEN> block_;
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per level at most (2^54 chunks fill 2^64 bytes).
  // Only the first stack_len_ are live; stack_used_ marks how far the wipe must reach. The
  // stack is left uninitialised so that small inputs do not pay for clearing it.
  std::array<std::array<uint32_t, 8>, 54> stack_;
  uint8_t stack_len_ = 0;
  uint8_t stack_used_ = 0;
};

// One-shot forms; each writes out.size() bytes, or returns 32 bytes.
void hash(std::span<const uint8_t> input, std::span<uint8_t> out);
std::array<uint8_t, OUT_LEN> hash(std::span<const uint8_t> input);
void keyed_hash(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t> input, std::span<uint8_t> out);
std::array<uint8_t, OUT_LEN> keyed_hash(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t> input);
void derive_key(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);
std::array<uint8_t, OUT_LEN> derive_key(std::string_view context, std::span<const uint8_t> material);

}  // namespace kovra::blake3
