// The libsodium-backed primitives: X25519 Diffie-Hellman, and ChaCha20-Poly1305 on a full
// 16,384-byte record through the wrappers beside bare libsodium calls on the same buffer, so the
// wrappers' cost shows directly (goal: within 5%).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kovra/crypto/aead.hpp"
#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"

namespace {

constexpr size_t RECORD_LEN = 16384;
constexpr size_t AAD_LEN = 5;  // a record header

// Keys and buffers for one AEAD benchmark, built anew in each function so that no state passes
// from one benchmark to the next. The constructor draws the random contents before the timed loop
// starts.
struct AeadInputs {
  std::array<uint8_t, kovra::aead::KEY_LEN> key{};
  std::array<uint8_t, kovra::aead::NONCE_LEN> nonce{};
  // The last two bytes read as a big-endian length: 0x4010 = 16400, the 16384 bytes of data plus a
  // 16-byte tag.
  std::array<uint8_t, AAD_LEN> aad{0x17, 0x03, 0x03, 0x40, 0x10};
  std::vector<uint8_t> data = std::vector<uint8_t>(RECORD_LEN);
  std::array<uint8_t, kovra::aead::TAG_LEN> tag{};

  AeadInputs() {
    kovra::random_bytes(key);
    kovra::random_bytes(nonce);
    kovra::random_bytes(data);
  }
};

void BM_X25519SharedSecret(benchmark::State& state) {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> peer_secret{};
  std::array<uint8_t, 32> peer_public{};
  kovra::random_bytes(secret);
  kovra::random_bytes(peer_secret);
  // The peer's key is computed from a secret rather than drawn at random, so it is a real public
  // key and the refusal below is not expected.
  kovra::x25519::public_key(peer_secret, peer_public);
  std::array<uint8_t, 32> shared{};
  for (auto _ : state) {
    if (!kovra::x25519::shared_secret(secret, peer_public, shared)) {
      // SkipWithError does not leave the loop by itself, so the break has to follow it.
      state.SkipWithError("shared secret refused");
      break;
    }
    benchmark::DoNotOptimize(shared.data());
  }
}
BENCHMARK(BM_X25519SharedSecret);

void BM_SealWrapper(benchmark::State& state) {
  AeadInputs in;
  for (auto _ : state) {
    // Key and nonce stay fixed and the data is sealed in place, so each pass XORs the same
    // keystream over the last result: a second seal brings back the first contents. The cost
    // depends on the length, not on these values.
    kovra::aead::seal(in.key, in.nonce, in.aad, in.data, in.tag);
    benchmark::DoNotOptimize(in.data.data());
    benchmark::DoNotOptimize(in.tag.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(RECORD_LEN));
}
BENCHMARK(BM_SealWrapper);

void BM_SealBare(benchmark::State& state) {
  AeadInputs in;
  for (auto _ : state) {
    unsigned long long tag_len = 0;
    // Output and input are the same buffer, as in the wrapper's call; libsodium permits this. The
    // nullptr is the secret-nonce argument, which this construction does not use.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(in.data.data(), in.tag.data(), &tag_len, in.data.data(),
                                                       in.data.size(), in.aad.data(), in.aad.size(), nullptr,
                                                       in.nonce.data(), in.key.data());
    benchmark::DoNotOptimize(in.data.data());
    benchmark::DoNotOptimize(in.tag.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(RECORD_LEN));
}
BENCHMARK(BM_SealBare);

// Opening in place consumes the record, so each iteration starts from a copy of the sealed one;
// both open benchmarks pay the same copy.
void BM_OpenWrapper(benchmark::State& state) {
  AeadInputs in;
  kovra::aead::seal(in.key, in.nonce, in.aad, in.data, in.tag);
  // The tag stays in in.tag, which opening takes as an input, so the data is the one thing to
  // restore on each pass.
  const std::vector<uint8_t> sealed = in.data;
  for (auto _ : state) {
    std::memcpy(in.data.data(), sealed.data(), RECORD_LEN);
    if (!kovra::aead::open(in.key, in.nonce, in.aad, in.data, in.tag)) {
      state.SkipWithError("open refused a genuine record");
      break;
    }
    benchmark::DoNotOptimize(in.data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(RECORD_LEN));
}
BENCHMARK(BM_OpenWrapper);

void BM_OpenBare(benchmark::State& state) {
  AeadInputs in;
  kovra::aead::seal(in.key, in.nonce, in.aad, in.data, in.tag);
  const std::vector<uint8_t> sealed = in.data;
  for (auto _ : state) {
    std::memcpy(in.data.data(), sealed.data(), RECORD_LEN);
    // libsodium returns 0 when the tag matches and -1 when it does not, whereas the wrapper
    // returns true on success.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(in.data.data(), nullptr, in.data.data(), in.data.size(),
                                                           in.tag.data(), in.aad.data(), in.aad.size(), in.nonce.data(),
                                                           in.key.data()) != 0) {
      state.SkipWithError("open refused a genuine record");
      break;
    }
    benchmark::DoNotOptimize(in.data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(RECORD_LEN));
}
BENCHMARK(BM_OpenBare);

}  // namespace

BENCHMARK_MAIN();
