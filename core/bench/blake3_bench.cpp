// The handshake's BLAKE3 calls are small: key derivations over up to 160 bytes, one keyed hash
// over 1241 bytes and a transcript hash of about 2.5 KB. The 1 MiB case shows bulk throughput.

#include <benchmark/benchmark.h>

#include <vector>

#include "kovra/crypto/blake3.hpp"
#include "kovra/tunnel/handshake.hpp"

namespace {

std::vector<uint8_t> input_of(size_t len) {
  std::vector<uint8_t> input(len);
  for (size_t i = 0; i < len; ++i) {
    input[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  return input;
}

void BM_DeriveKey160(benchmark::State& state) {
  const std::vector<uint8_t> material = input_of(160);
  for (auto _ : state) {
    auto out = kovra::blake3::derive_key("KOVRA-v2-master-key", material);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(material.size()));
}
BENCHMARK(BM_DeriveKey160);

void BM_KeyedHash1241(benchmark::State& state) {
  const std::vector<uint8_t> input = input_of(kovra::CLIENT_HELLO_MAC_OFFSET);
  std::array<uint8_t, kovra::blake3::KEY_LEN> key{};
  key[0] = 7;
  for (auto _ : state) {
    auto out = kovra::blake3::keyed_hash(key, input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_KeyedHash1241);

// The transcript is fed in the pieces the handshake has: the protocol id, the server's static
// key, the ClientHello and the ServerHello up to its finish (48 + 32 + 1273 + 1121 bytes).
void BM_TranscriptHash2474(benchmark::State& state) {
  using namespace kovra;
  const size_t pieces[] = {PROTOCOL_ID.size(), 32, CLIENT_HELLO_LEN, SERVER_HELLO_FINISH_OFFSET};
  const std::vector<uint8_t> input = input_of(pieces[0] + pieces[1] + pieces[2] + pieces[3]);
  const std::span<const uint8_t> all(input);
  for (auto _ : state) {
    blake3::Hasher hasher;
    size_t at = 0;
    for (size_t len : pieces) {
      hasher.update(all.subspan(at, len));
      at += len;
    }
    auto out = hasher.finalize();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_TranscriptHash2474);

void BM_Hash(benchmark::State& state) {
  const std::vector<uint8_t> input = input_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = kovra::blake3::hash(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Hash)->Arg(2560)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
