#pragma once
// write_fuzz_seeds writes a fuzzer's seed inputs, made by the project's own encoders, into the
// folder named by KOVRA_FUZZ_SEED_DIR (scripts/run-fuzzers.sh sets it before a run). Without the
// variable it does nothing, so a fuzzer started by hand fuzzes only the corpus it is given.
// Call it from LLVMFuzzerInitialize.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/tunnel/frame_payloads.hpp"

namespace kovra::fuzz {

// as_seed is an encoder's bytes as a seed.
inline std::string as_seed(std::span<const uint8_t> bytes) { return std::string(as_text(bytes)); }

// connect_seed is a Connect payload made by the tunnel's own encoder.
inline std::string connect_seed(uint16_t port, std::string_view host) {
  return as_seed(encode_connect_payload(port, as_bytes(host)));
}

inline void write_fuzz_seeds(const char* fuzzer_name, const std::vector<std::string>& seeds) {
  const char* dir = std::getenv("KOVRA_FUZZ_SEED_DIR");
  if (dir == nullptr || *dir == '\0') {
    return;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(dir) + "/seed-" + fuzzer_name + "-" + std::to_string(i);
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) {
      std::fprintf(stderr, "fuzz seeds: cannot write %s\n", path.c_str());
      continue;
    }
    if (!seeds[i].empty() && std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) {
      std::fprintf(stderr, "fuzz seeds: short write to %s\n", path.c_str());
    }
    std::fclose(f);
  }
}

}  // namespace kovra::fuzz
