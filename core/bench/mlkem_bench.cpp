/*
 * Times ML-KEM-768 key generation, encapsulation and decapsulation, and beneath them the Keccak
 * permutation, SHAKE128 and SHA3-256 they are built on, so a change in a top figure can be traced
 * to its layer. The ML-KEM benchmarks start from a fixture with constant seeds, which makes runs
 * repeatable. One piece of state is shared between benchmarks: the switch that selects the vector
 * or the portable four-way Keccak, which its benchmark turns back on when it ends.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "kovra/crypto/mlkem768.hpp"
#include "kovra/crypto/sha3.hpp"

namespace kovra::mlkem768 {
namespace {

struct Fixture {
  std::array<uint8_t, SEED_LEN> d{};
  std::array<uint8_t, SEED_LEN> z{};
  std::array<uint8_t, SEED_LEN> m{};
  std::array<uint8_t, ENCAPS_KEY_LEN> ek{};
  std::array<uint8_t, DECAPS_KEY_LEN> dk{};
  std::array<uint8_t, CIPHERTEXT_LEN> ct{};
  std::array<uint8_t, SHARED_KEY_LEN> key{};

  Fixture() {
    d.fill(1);
    z.fill(2);
    m.fill(3);
    // keygen fills ek, which encaps then reads, so the order is fixed; ct ends up matching dk.
    keygen(d, z, ek, dk);
    encaps(ek, m, ct, key);
  }
};

void BM_Keygen(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    keygen(f.d, f.z, f.ek, f.dk);
    benchmark::DoNotOptimize(f.dk.data());
    // A new seed on each pass gives a new matrix, so the figure averages over the varying amount
    // of rejection sampling. The byte wraps, so the seeds repeat after 256 passes.
    ++f.d[0];
  }
}
BENCHMARK(BM_Keygen);

void BM_Encaps(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    encaps(f.ek, f.m, f.ct, f.key);
    benchmark::DoNotOptimize(f.key.data());
    ++f.m[0];
  }
}
BENCHMARK(BM_Encaps);

void BM_Decaps(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    decaps(f.dk, f.ct, f.key);
    benchmark::DoNotOptimize(f.key.data());
  }
}
BENCHMARK(BM_Decaps);

// The client's form: the key keeps the matrix its re-encryption needs.
void BM_DecapsExpanded(benchmark::State& state) {
  Fixture f;
  std::array<uint8_t, EXPANDED_DECAPS_KEY_LEN> dk{};
  // The seeds are the fixture's own, so the ciphertext made in its constructor still belongs to
  // this key.
  keygen_expanded(f.d, f.z, f.ek, dk);
  for (auto _ : state) {
    decaps_expanded(dk, f.ct, f.key);
    benchmark::DoNotOptimize(f.key.data());
  }
}
BENCHMARK(BM_DecapsExpanded);

void BM_KeccakF1600(benchmark::State& state) {
  std::array<uint64_t, 25> words{};
  for (auto _ : state) {
    keccak_f1600(words);
    benchmark::DoNotOptimize(words.data());
  }
}
BENCHMARK(BM_KeccakF1600);

// One iteration permutes four states; the argument 0 forces the portable path.
void BM_KeccakF1600_X4(benchmark::State& state) {
  const bool vector = state.range(0) != 0;
  // The call returns the setting now in force. Asking for the vector path and getting false back
  // means the processor lacks it.
  if (kovra::detail::set_keccak_x4_vector(vector) != vector) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  alignas(32) KeccakX4Words words{};
  for (auto _ : state) {
    keccak_f1600_x4(words);
    benchmark::DoNotOptimize(words.data());
  }
  kovra::detail::set_keccak_x4_vector(true);
}
BENCHMARK(BM_KeccakF1600_X4)->Arg(1)->Arg(0);

void BM_Shake128(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  const std::array<uint8_t, 34> seed{};
  for (auto _ : state) {
    // A fresh object is needed per pass, since absorbing has to come before squeezing.
    Shake128 xof;
    xof.absorb(seed);
    xof.squeeze(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// SHAKE128 yields 168 bytes per permutation: the first case is exactly four blocks, the second is
// 390 blocks and 16 bytes.
BENCHMARK(BM_Shake128)->Arg(168 * 4)->Arg(1 << 16);

void BM_Sha3_256_EncapsKey(benchmark::State& state) {
  const std::array<uint8_t, ENCAPS_KEY_LEN> input{};
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    sha3_256(input, out);
    benchmark::DoNotOptimize(out.data());
  }
  // At SHA3-256's rate of 136 bytes, the 1184-byte key takes nine permutations: eight full blocks,
  // then 96 bytes with the padding.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ENCAPS_KEY_LEN));
}
BENCHMARK(BM_Sha3_256_EncapsKey);

}  // namespace
}  // namespace kovra::mlkem768

BENCHMARK_MAIN();
