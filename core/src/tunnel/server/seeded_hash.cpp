#include "kovra/tunnel/server/seeded_hash.hpp"

#include <sodium.h>

#include "kovra/crypto/random.hpp"

namespace kovra {
namespace {

struct HashKey {
  HashKey() { random_bytes(bytes); }
  std::array<uint8_t, crypto_shorthash_KEYBYTES> bytes{};
};

}  // namespace

uint64_t seeded_hash(std::span<const uint8_t> bytes) {
  static const HashKey key;
  std::array<uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), key.bytes.data());
  uint64_t h = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    h |= static_cast<uint64_t>(out[i]) << (8 * i);
  }
  return h;
}

}  // namespace kovra
