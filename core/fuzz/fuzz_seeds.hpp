#pragma once
// write_fuzz_seeds writes a fuzzer's seed inputs, made by the project's own encoders, into the
// folder named by KOVRA_FUZZ_SEED_DIR (scripts/run-fuzzers.sh sets it before a run). Without the
// variable it does nothing, so a fuzzer started by hand fuzzes only the corpus it is given.
// Call it from LLVMFuzzerInitialize.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovra::fuzz {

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
