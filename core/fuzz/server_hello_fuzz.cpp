// Fuzzes the client's check of a ServerHello (ClientPending::finish). Each input runs against a
// fresh client hello and the genuine answer a real server built for it. The first byte picks how
// the input is used:
//   even: the rest is XORed into the genuine answer. Every byte of the answer is bound by the
//         finish, so only an all-zero mask may pass, and then both sides hold the same keys.
//   odd:  the rest is the answer itself (zero-padded or cut to its length); it must be refused.
// Either way a refusal has its text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/tunnel/handshake.hpp"

namespace {

struct ServerKeys {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 32> psk{};
};

const ServerKeys& keys() {
  static const ServerKeys k = [] {
    ServerKeys out;
    for (size_t i = 0; i < 32; ++i) {
      out.secret[i] = static_cast<uint8_t>(0x40 + i);
      out.psk[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    kovra::x25519::public_key(out.secret, out.public_key);
    return out;
  }();
  return k;
}

bool same_key(const kovra::CipherState& a, const kovra::CipherState& b) {
  return std::memcmp(a.key.data(), b.key.data(), 32) == 0 && a.counter == b.counter && a.epoch == b.epoch;
}

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  out.push_back(std::string(1, '\0'));                                   // the genuine answer
  out.push_back(std::string(1, '\0') + std::string(1, '\x01'));          // another version
  out.push_back(std::string(1, '\0') + std::string(40, '\0') + "\x80");  // one ciphertext bit
  out.push_back(std::string(1, '\0') + std::string(kovra::SERVER_HELLO_FINISH_OFFSET, '\0') + "\x01");  // a finish bit
  std::string raw(1, '\x01');
  raw += '\x02';
  raw += std::string(kovra::SERVER_HELLO_LEN - 1, '\x5a');
  out.push_back(raw);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("server_hello", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  if (size == 0) {
    return 0;
  }
  const ServerKeys& k = keys();
  auto pending = ClientPending::start(k.public_key, k.psk, 1'700'000'000);
  if (!pending) {
    std::abort();
  }
  const ClientHelloView view = view_client_hello(pending->hello());
  std::array<uint8_t, 32> dh_es{};
  if (!x25519::shared_secret(k.secret, view.client_ephemeral_public, dh_es)) {
    std::abort();
  }
  static const ServerIdentity identity(k.secret);
  auto answer = build_server_hello(identity, pending->hello(), dh_es, k.psk);
  if (!answer) {
    std::abort();
  }

  ServerHelloBody hello = answer->hello;
  const bool xor_mode = (data[0] & 1) == 0;
  bool changed = false;
  const size_t n = std::min(size - 1, hello.size());
  if (xor_mode) {
    for (size_t i = 0; i < n; ++i) {
      hello[i] ^= data[1 + i];
      changed = changed || data[1 + i] != 0;
    }
  } else {
    hello.fill(0);
    std::memcpy(hello.data(), data + 1, n);
    changed = hello != answer->hello;
  }

  auto states = pending->finish(hello);
  if (!states) {
    if (states.error().display_text().empty()) {
      std::abort();
    }
    return 0;
  }
  // Accepted: the answer must be the genuine one, and the two sides must agree on both keys.
  if (changed || !same_key(states->first, answer->receive) || !same_key(states->second, answer->send)) {
    std::abort();
  }
  return 0;
}
