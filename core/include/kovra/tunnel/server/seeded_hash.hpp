#pragma once
// seeded_hash is the hash of every server-side table whose keys a peer can choose (replay keys,
// source addresses, user tags): a keyed SipHash under a key drawn once per process, so nobody
// outside the process can aim keys at one bucket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kovra {

// seeded_hash returns the 64-bit keyed hash of `bytes`; the key is random per process.
uint64_t seeded_hash(std::span<const uint8_t> bytes);

// SeededArrayHash hashes fixed-size byte arrays for std::unordered_map and std::unordered_set.
struct SeededArrayHash {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& key) const {
    return static_cast<size_t>(seeded_hash(key));
  }
};

}  // namespace kovra
