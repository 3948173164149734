#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kovra/crypto/sha3.hpp"
#include "support/hex.hpp"

namespace kovra {
namespace {

using test::hex;
using test::unhex;

// oracle hashes with libcrypto; out.size() is the digest or XOF length.
std::vector<uint8_t> oracle(const EVP_MD* md, std::span<const uint8_t> input, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
  if ((EVP_MD_flags(md) & EVP_MD_FLAG_XOF) != 0) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) {
    b = static_cast<uint8_t>(rng());
  }
  return out;
}

// Lengths on both sides of every rate (72, 136, 168) and their multiples, plus odd sizes.
std::vector<size_t> input_lengths() {
  std::vector<size_t> lengths = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 1184, 4097};
  for (size_t rate : {72u, 136u, 168u}) {
    for (size_t m : {1u, 2u, 3u}) {
      lengths.push_back(rate * m - 1);
      lengths.push_back(rate * m);
      lengths.push_back(rate * m + 1);
    }
  }
  return lengths;
}

// absorb_in_pieces feeds the input in a repeating pattern of uneven piece sizes.
template <class H>
void absorb_in_pieces(H& h, std::span<const uint8_t> input, std::mt19937& rng) {
  size_t pos = 0;
  while (pos < input.size()) {
    const size_t n = std::min<size_t>(input.size() - pos, rng() % 200);
    h.absorb(input.subspan(pos, n));
    pos += n;
  }
}

TEST(Sha3, FixedDigestsMatchOracle) {
  std::mt19937 rng(1);
  for (size_t len : input_lengths()) {
    SCOPED_TRACE(len);
    const auto input = random_bytes(rng, len);
    std::array<uint8_t, 32> d256;
    std::array<uint8_t, 64> d512;
    sha3_256(input, d256);
    sha3_512(input, d512);
    EXPECT_EQ(hex(d256), hex(oracle(EVP_sha3_256(), input, 32)));
    EXPECT_EQ(hex(d512), hex(oracle(EVP_sha3_512(), input, 64)));

    Sha3_256 h256;
    Sha3_512 h512;
    absorb_in_pieces(h256, input, rng);
    absorb_in_pieces(h512, input, rng);
    h256.squeeze(d256);
    h512.squeeze(d512);
    EXPECT_EQ(hex(d256), hex(oracle(EVP_sha3_256(), input, 32)));
    EXPECT_EQ(hex(d512), hex(oracle(EVP_sha3_512(), input, 64)));
  }
}

TEST(Shake, OneShotMatchesOracle) {
  std::mt19937 rng(2);
  for (size_t len : input_lengths()) {
    SCOPED_TRACE(len);
    const auto input = random_bytes(rng, len);
    for (size_t out_len : {1u, 32u, 167u, 168u, 169u, 337u, 1000u}) {
      std::vector<uint8_t> out(out_len);
      shake128(input, out);
      EXPECT_EQ(hex(out), hex(oracle(EVP_shake128(), input, out_len))) << out_len;
      shake256(input, out);
      EXPECT_EQ(hex(out), hex(oracle(EVP_shake256(), input, out_len))) << out_len;
    }
  }
}

// A long stream taken in uneven pieces must be the same bytes as one long read.
TEST(Shake, IncrementalSqueezeMatchesOracle) {
  std::mt19937 rng(3);
  for (size_t len : {0u, 34u, 135u, 136u, 137u, 167u, 168u, 169u, 500u}) {
    SCOPED_TRACE(len);
    const auto input = random_bytes(rng, len);
    const size_t total = 10000;
    const auto want128 = oracle(EVP_shake128(), input, total);
    const auto want256 = oracle(EVP_shake256(), input, total);

    Shake128 x128;
    Shake256 x256;
    absorb_in_pieces(x128, input, rng);
    absorb_in_pieces(x256, input, rng);
    std::vector<uint8_t> got128(total);
    std::vector<uint8_t> got256(total);
    const size_t pieces[] = {0, 1, 7, 8, 160, 168, 169, 3, 336, 55, 504};
    size_t pos = 0;
    for (size_t i = 0; pos < total; ++i) {
      const size_t n = std::min(total - pos, pieces[i % std::size(pieces)]);
      x128.squeeze(std::span(got128).subspan(pos, n));
      x256.squeeze(std::span(got256).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(hex(got128), hex(want128));
    EXPECT_EQ(hex(got256), hex(want256));
  }
}

// The four-state permutation must equal four single ones, on both of its paths, for every state
// the caller marks as in use; the portable path leaves the other states alone.
TEST(KeccakX4, EqualsFourSinglePermutations) {
  std::mt19937_64 rng(4);
  for (const bool vector : {true, false}) {
    SCOPED_TRACE(vector ? "vector path" : "portable path");
    if (vector && !detail::keccak_x4_vector_available()) {
      continue;
    }
    ASSERT_EQ(detail::set_keccak_x4_vector(vector), vector);
    for (const unsigned in_use : {0xFu, 0x1u, 0x6u, 0x8u}) {
      SCOPED_TRACE(in_use);
      for (int trial = 0; trial < 10; ++trial) {
        alignas(32) KeccakX4Words words;
        std::array<std::array<uint64_t, 25>, 4> states;
        for (size_t i = 0; i < 25; ++i) {
          for (size_t s = 0; s < 4; ++s) {
            states[s][i] = rng();
            words[4 * i + s] = states[s][i];
          }
        }
        const auto before = states;
        // Twice, so a second application starts from a state the first one produced.
        for (int n = 0; n < 2; ++n) {
          keccak_f1600_x4(words, in_use);
          for (auto& state : states) {
            keccak_f1600(state);
          }
        }
        for (size_t s = 0; s < 4; ++s) {
          const bool used = (in_use & (1u << s)) != 0;
          if (!used && vector) {
            continue;
          }
          for (size_t i = 0; i < 25; ++i) {
            ASSERT_EQ(words[4 * i + s], used ? states[s][i] : before[s][i]) << "state " << s << " lane " << i;
          }
        }
      }
    }
  }
  detail::set_keccak_x4_vector(true);
}

// Four SHAKE-128 sponges of different input lengths run in lockstep: each state absorbs its own
// blocks (in two uneven pieces) and, once padded, yields one output block per permutation (read
// in two uneven pieces too), which must be the stream libcrypto gives.
TEST(KeccakX4, LockstepSpongesMatchOracle) {
  std::mt19937 rng(5);
  constexpr size_t RATE = 168;
  const size_t lengths[4] = {0, 34, 167, 400};
  std::array<std::vector<uint8_t>, 4> inputs;
  std::array<std::vector<uint8_t>, 4> outputs;
  std::array<size_t, 4> blocks;
  for (size_t s = 0; s < 4; ++s) {
    inputs[s] = random_bytes(rng, lengths[s]);
    blocks[s] = lengths[s] / RATE + 1;
  }
  KeccakX4 x4;
  const size_t steps = 5;
  for (size_t step = 0; step < steps; ++step) {
    for (size_t s = 0; s < 4; ++s) {
      if (step < blocks[s]) {
        const auto block = std::span(inputs[s]).subspan(step * RATE, std::min(RATE, lengths[s] - step * RATE));
        const size_t first = std::min<size_t>(block.size(), 5);
        x4.xor_bytes(s, 0, block.first(first));
        x4.xor_bytes(s, first, block.subspan(first));
        if (step + 1 == blocks[s]) {
          const uint8_t domain = 0x1F;
          const uint8_t last = 0x80;
          x4.xor_bytes(s, block.size(), std::span(&domain, 1));
          x4.xor_bytes(s, RATE - 1, std::span(&last, 1));
        }
      }
    }
    x4.permute();
    for (size_t s = 0; s < 4; ++s) {
      if (step + 1 >= blocks[s]) {
        std::array<uint8_t, RATE> out;
        x4.read_bytes(s, 0, std::span(out).first(3));
        x4.read_bytes(s, 3, std::span(out).subspan(3));
        outputs[s].insert(outputs[s].end(), out.begin(), out.end());
      }
    }
  }
  for (size_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(lengths[s]);
    EXPECT_EQ(hex(outputs[s]), hex(oracle(EVP_shake128(), inputs[s], outputs[s].size())));
  }
}

TEST(Shake, EmptyInputStream) {
  std::array<uint8_t, 16> out;
  shake128({}, out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853e");
}

}  // namespace
}  // namespace kovra
