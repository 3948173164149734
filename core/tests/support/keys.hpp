#pragma once
// Fresh 32-byte keys for tests and benchmarks: server secrets, pre-shared keys, cipher keys.

#include <array>
#include <cstdint>

#include "kovra/crypto/random.hpp"

namespace kovra::test {

using Key = std::array<uint8_t, 32>;

// random_key draws a key from the operating system's random source.
inline Key random_key() {
  Key k;
  random_bytes(k);
  return k;
}

}  // namespace kovra::test
