// One whole handshake (client start, the server's MAC check and answer, client finish) and the
// primitives it is made of, so the total can be read as X25519 + ML-KEM + BLAKE3.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "support/keys.hpp"

namespace kovra {
namespace {

using test::random_key;

// The long-term secrets of one server and one user. Members initialise in declaration order, so
// server_secret must stay above server, and server above server_public, which copies the public
// key out of it.
struct Keys {
  std::array<uint8_t, 32> server_secret = random_key();
  std::array<uint8_t, 32> psk = random_key();
  ServerIdentity server{server_secret};
  std::array<uint8_t, 32> server_public = server.public_key;
};

// Plays both ends in one thread, in protocol order: each step takes the output of the one before,
// so a failure ends the run instead of timing a partial handshake.
void BM_FullHandshake(benchmark::State& bench) {
  Keys keys;
  for (auto _ : bench) {
    auto pending = ClientPending::start(keys.server_public, keys.psk, 1'767'225'600);
    if (!pending.ok()) {
      bench.SkipWithError("client start failed");
      break;
    }
    // The server's part: dh_es, the tag, the MAC, then the answer.
    ClientHelloView view = view_client_hello(pending->hello());
    // The server gets dh_es from its static secret and the client's ephemeral key. It comes first
    // because the tag mask, the MAC and the answer all take it as input.
    Secret<32> dh_es;
    if (!x25519::shared_secret(keys.server_secret, view.client_ephemeral_public, dh_es.bytes())) {
      bench.SkipWithError("dh_es failed");
      break;
    }
    // The view's field is copied into a UserTag because masked_user_id takes that type. The mask
    // depends on dh_es and on the client's ephemeral key, so it differs for each ClientHello with
    // a new key.
    UserTag masked{};
    std::copy(view.masked_user_id.begin(), view.masked_user_id.end(), masked.begin());
    UserTag tag = masked_user_id(masked, tag_mask(dh_es.bytes(), view.client_ephemeral_public));
    // No user is looked up here, so the tag has no reader; this keeps the unmasking in the
    // measured work.
    benchmark::DoNotOptimize(tag);
    auto mac = client_auth_mac(keys.psk, dh_es.bytes(), pending->hello());
    // sodium_memcmp compares in constant time and returns 0 when the bytes are equal.
    if (sodium_memcmp(mac.data(), view.client_mac.data(), mac.size()) != 0) {
      bench.SkipWithError("MAC mismatch");
      break;
    }
    // dh_es is passed in again rather than recomputed, so the server pays for that X25519
    // operation once per handshake.
    auto answer = build_server_hello(keys.server, pending->hello(), dh_es.bytes(), keys.psk);
    if (!answer.ok()) {
      bench.SkipWithError("server answer failed");
      break;
    }
    auto states = pending->finish(answer->hello);
    if (!states.ok()) {
      bench.SkipWithError("client finish failed");
      break;
    }
    benchmark::DoNotOptimize(states->first.counter);
  }
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond);

void BM_ClientStart(benchmark::State& bench) {
  Keys keys;
  for (auto _ : bench) {
    auto pending = ClientPending::start(keys.server_public, keys.psk, 1);
    benchmark::DoNotOptimize(pending.ok());
  }
}
BENCHMARK(BM_ClientStart)->Unit(benchmark::kMicrosecond);

// Times build_server_hello alone. The ClientHello and dh_es are made once before the loop, so the
// figure leaves out the X25519 operation and the MAC check that precede the answer in
// BM_FullHandshake.
void BM_ServerAnswer(benchmark::State& bench) {
  Keys keys;
  auto pending = ClientPending::start(keys.server_public, keys.psk, 1);
  Secret<32> dh_es;
  // The order of the two tests matters: pending is dereferenced in the second one, which runs only
  // if the start succeeded.
  if (!pending.ok() ||
      !x25519::shared_secret(keys.server_secret, view_client_hello(pending->hello()).client_ephemeral_public,
                             dh_es.bytes())) {
    bench.SkipWithError("setup failed");
    return;
  }
  for (auto _ : bench) {
    auto answer = build_server_hello(keys.server, pending->hello(), dh_es.bytes(), keys.psk);
    benchmark::DoNotOptimize(answer.ok());
  }
}
BENCHMARK(BM_ServerAnswer)->Unit(benchmark::kMicrosecond);

void BM_ClientFinish(benchmark::State& bench) {
  Keys keys;
  for (auto _ : bench) {
    // Each pass needs a ClientHello and an answer that belong together. Both are made with the
    // timer stopped, so the figure covers the client's finish and not the two steps before it.
    // Stopping and starting the timer has a small cost of its own.
    bench.PauseTiming();
    auto pending = ClientPending::start(keys.server_public, keys.psk, 1);
    Secret<32> dh_es;
    bool ready = pending.ok() &&
                 x25519::shared_secret(keys.server_secret, view_client_hello(pending->hello()).client_ephemeral_public,
                                       dh_es.bytes());
    auto answer = build_server_hello(keys.server, pending->hello(), dh_es.bytes(), keys.psk);
    if (!ready || !answer.ok()) {
      bench.SkipWithError("setup failed");
      break;
    }
    bench.ResumeTiming();
    auto states = pending->finish(answer->hello);
    benchmark::DoNotOptimize(states.ok());
  }
}
BENCHMARK(BM_ClientFinish)->Unit(benchmark::kMicrosecond);

void BM_X25519PublicKey(benchmark::State& bench) {
  Keys keys;
  std::array<uint8_t, 32> out{};
  for (auto _ : bench) {
    x25519::public_key(keys.server_secret, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519PublicKey)->Unit(benchmark::kMicrosecond);

// The Montgomery ladder on the base point, which public_key replaced: the yardstick for it.
void BM_X25519LadderBase(benchmark::State& bench) {
  Keys keys;
  std::array<uint8_t, 32> out{};
  for (auto _ : bench) {
    // It takes the same kind of secret and output buffer as BM_X25519PublicKey, so the two figures
    // compare directly.
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519_base(out.data(), keys.server_secret.data()));
  }
}
BENCHMARK(BM_X25519LadderBase)->Unit(benchmark::kMicrosecond);

void BM_X25519SharedSecret(benchmark::State& bench) {
  Keys keys;
  // A second key set supplies the peer's public key, so the two sides of the exchange are
  // unrelated, as between two real parties.
  Keys peer;
  std::array<uint8_t, 32> out{};
  for (auto _ : bench) {
    benchmark::DoNotOptimize(x25519::shared_secret(keys.server_secret, peer.server_public, out));
  }
}
BENCHMARK(BM_X25519SharedSecret)->Unit(benchmark::kMicrosecond);

// A complete ML-KEM key set. The constructor must run keygen before encaps, which reads ek; the
// resulting ct then belongs to dk, so decapsulation gets a matching ciphertext.
struct MlKemKeys {
  std::array<uint8_t, 32> d{}, z{}, m{};
  std::array<uint8_t, mlkem768::ENCAPS_KEY_LEN> ek{};
  std::array<uint8_t, mlkem768::DECAPS_KEY_LEN> dk{};
  std::array<uint8_t, mlkem768::CIPHERTEXT_LEN> ct{};
  std::array<uint8_t, 32> ss{};
  MlKemKeys() {
    random_bytes(d);
    random_bytes(z);
    random_bytes(m);
    mlkem768::keygen(d, z, ek, dk);
    mlkem768::encaps(ek, m, ct, ss);
  }
};

void BM_MlKemKeygen(benchmark::State& bench) {
  MlKemKeys k;
  for (auto _ : bench) {
    // The seeds d and z do not change, so each pass writes the same key pair over the old one.
    mlkem768::keygen(k.d, k.z, k.ek, k.dk);
    benchmark::DoNotOptimize(k.dk);
  }
}
BENCHMARK(BM_MlKemKeygen)->Unit(benchmark::kMicrosecond);

void BM_MlKemEncaps(benchmark::State& bench) {
  MlKemKeys k;
  for (auto _ : bench) {
    mlkem768::encaps(k.ek, k.m, k.ct, k.ss);
    benchmark::DoNotOptimize(k.ss);
  }
}
BENCHMARK(BM_MlKemEncaps)->Unit(benchmark::kMicrosecond);

void BM_MlKemDecaps(benchmark::State& bench) {
  MlKemKeys k;
  for (auto _ : bench) {
    mlkem768::decaps(k.dk, k.ct, k.ss);
    benchmark::DoNotOptimize(k.ss);
  }
}
BENCHMARK(BM_MlKemDecaps)->Unit(benchmark::kMicrosecond);

void BM_MlKemCheckKey(benchmark::State& bench) {
  MlKemKeys k;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(mlkem768::check_encapsulation_key(k.ek));
  }
}
BENCHMARK(BM_MlKemCheckKey)->Unit(benchmark::kMicrosecond);

// The BLAKE3 work of one handshake: both transcripts (each 48 + 32 + 1273 + 1121 bytes), the
// MAC twice (client and server), the tag, the mask twice, and both key schedules.
void BM_HandshakeBlake3(benchmark::State& bench) {
  Keys keys;
  // The message bodies and DH inputs are left zeroed: BLAKE3's work depends on the input length
  // and not on the contents.
  ClientHelloBody client_hello{};
  ServerHelloBody server_hello{};
  std::array<uint8_t, 32> a{}, b{};
  for (auto _ : bench) {
    // Client and server each do this work for themselves, hence two passes.
    for (int side = 0; side < 2; ++side) {
      blake3::Hasher transcript = start_transcript(keys.server_public);
      transcript.update(client_hello);
      // The hash stops before the server's finish because that value comes out of the key
      // schedule, which takes this hash as input.
      transcript.update(std::span(server_hello).first<SERVER_HELLO_FINISH_OFFSET>());
      auto hash = transcript.finalize();
      benchmark::DoNotOptimize(client_auth_mac(keys.psk, a, client_hello));
      benchmark::DoNotOptimize(tag_mask(a, b));
      SessionKeys schedule = derive_session_keys(a, b, a, keys.psk, hash);
      benchmark::DoNotOptimize(schedule.server_finish.data());
    }
    // The tag depends on the user's key alone and is counted once per handshake, so it stands
    // outside the loop over the sides.
    benchmark::DoNotOptimize(user_tag(keys.psk));
  }
}
BENCHMARK(BM_HandshakeBlake3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kovra

BENCHMARK_MAIN();
