// Full data records: seal + open of a 16381-byte Data frame against a bare AEAD seal + open of
// the same 16384-byte inner plaintext, so the framing's own cost shows as the gap between them.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "kovra/crypto/aead.hpp"
#include "kovra/transport/record.hpp"

namespace kovra {
namespace {

const std::array<uint8_t, 32> KEY = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_RecordSealOpenData(benchmark::State& bench) {
  // Both states start from the same key and move on by one record per pass, so the receiver opens
  // each record with the nonce it was sealed under. A seal without its open would put them out of
  // step.
  CipherState send(KEY);
  CipherState receive(KEY);
  SealedRecord record;
  std::vector<uint8_t> payload(MAX_FRAME_PAYLOAD, 0xA5);
  for (auto _ : bench) {
    if (!seal_frame(send, FrameType::Data, payload, record).ok()) {
      bench.SkipWithError("seal failed");
      break;
    }
    auto opened = open_record(receive, record.header, record.body);
    if (!opened.ok()) {
      bench.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(opened->payload.data());
  }
  // Payload bytes are counted, without the header, the framing or the tag.
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(MAX_FRAME_PAYLOAD));
}
BENCHMARK(BM_RecordSealOpenData);

void BM_BareAeadSealOpen(benchmark::State& bench) {
  std::vector<uint8_t> data(MAX_INNER_PLAINTEXT, 0xA5);
  std::array<uint8_t, aead::NONCE_LEN> nonce{};
  std::array<uint8_t, 18> aad{};
  std::array<uint8_t, aead::TAG_LEN> tag{};
  uint64_t counter = 0;
  for (auto _ : bench) {
    nonce[4] = static_cast<uint8_t>(counter++);
    aead::seal(KEY, nonce, aad, data, tag);
    // Opening in place restores the plaintext that the seal overwrote, so the next pass needs no
    // fresh copy.
    if (!aead::open(KEY, nonce, aad, data, tag)) {
      bench.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(data.data());
  }
  // The loop seals 16384 bytes but counts 16381, the payload of the matching record, so both
  // benchmarks' rates have the same base and can be compared directly.
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(MAX_FRAME_PAYLOAD));
}
BENCHMARK(BM_BareAeadSealOpen);

// Seals a frame with an empty payload, so the time is the fixed cost per record.
void BM_RecordSealControl(benchmark::State& bench) {
  CipherState send(KEY);
  SealedRecord record;
  for (auto _ : bench) {
    if (!seal_frame(send, FrameType::Close, {}, record).ok()) {
      bench.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(record.body.data());
  }
}
BENCHMARK(BM_RecordSealControl);

}  // namespace
}  // namespace kovra

BENCHMARK_MAIN();
