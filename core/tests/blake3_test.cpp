/*
 * Tests BLAKE3 as plain hash, keyed hash and key derivation against embedded vectors, a JSON
 * vector file, the one-shot functions and the b3sum program. The helpers that take a Mode fill in
 * the vectors' key and context, so a test can loop over the modes. The split tests compare the
 * incremental hasher only with the one-shot functions, so they show that splitting makes no
 * difference; that the values themselves are right rests on the vectors and b3sum.
 */
#include "kovra/crypto/blake3.hpp"
#include "kovra/transport/base/byte_reader.hpp"
#include "support/b3sum.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kovra::blake3 {
namespace {

const std::string VECTOR_KEY = "whats the Elvish word for friend";
const std::string VECTOR_CONTEXT = "BLAKE3 2019-12-27 16:29:52 test vectors context";

using test::hex;
using test::unhex;

// The vector inputs repeat the bytes 0..250.
std::vector<uint8_t> pattern_input(size_t len) {
  std::vector<uint8_t> input(len);
  for (size_t i = 0; i < len; ++i) {
    // 251 shares no factor with the 64-byte block or the 1024-byte chunk, so neighbouring chunks
    // differ: offset 0 holds 0 and offset 1024 holds 1024 - 4 * 251 = 20.
    input[i] = static_cast<uint8_t>(i % 251);
  }
  return input;
}

// The key text must be exactly KEY_LEN bytes, because the span's size is fixed in its type. The
// span points into VECTOR_KEY and copies nothing.
std::span<const uint8_t, KEY_LEN> vector_key() { return std::span<const uint8_t, KEY_LEN>(as_bytes(VECTOR_KEY)); }

enum class Mode { Hash, Keyed, DeriveKey };
constexpr Mode ALL_MODES[] = {Mode::Hash, Mode::Keyed, Mode::DeriveKey};

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::Hash:
      return "hash";
    case Mode::Keyed:
      return "keyed_hash";
    case Mode::DeriveKey:
      return "derive_key";
  }
  return "?";
}

// The vectors' key and context stand behind each mode here.
Hasher start(Mode mode) {
  switch (mode) {
    case Mode::Hash:
      return Hasher();
    case Mode::Keyed:
      return Hasher::keyed(vector_key());
    case Mode::DeriveKey:
      return Hasher::derive_key(VECTOR_CONTEXT);
  }
  std::abort();
}

// Uses the overloads that fill a caller's span, so out_len may exceed the OUT_LEN bytes that
// one_shot_hex gets from the returning overloads.
std::vector<uint8_t> one_shot(Mode mode, std::span<const uint8_t> input, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  switch (mode) {
    case Mode::Hash:
      hash(input, out);
      break;
    case Mode::Keyed:
      keyed_hash(vector_key(), input, out);
      break;
    case Mode::DeriveKey:
      derive_key(VECTOR_CONTEXT, input, out);
      break;
  }
  return out;
}

std::string one_shot_hex(Mode mode, std::span<const uint8_t> input) {
  switch (mode) {
    case Mode::Hash:
      return hex(hash(input));
    case Mode::Keyed:
      return hex(keyed_hash(vector_key(), input));
    case Mode::DeriveKey:
      return hex(derive_key(VECTOR_CONTEXT, input));
  }
  return "";
}

// Feeds input in pieces whose sizes cycle through `splits`.
std::string incremental_hex(Mode mode, std::span<const uint8_t> input, const std::vector<size_t>& splits) {
  // With no input the loop is skipped and finalize runs on a hasher that never saw an update.
  // splits must hold a size above zero, or pos would never move. Splits {63, 1, 64} over 100 bytes
  // give pieces of 63, 1 and 36.
  Hasher hasher = start(mode);
  size_t pos = 0;
  for (size_t i = 0; pos < input.size(); ++i) {
    const size_t n = std::min(splits[i % splits.size()], input.size() - pos);
    hasher.update(input.subspan(pos, n));
    pos += n;
  }
  return hex(hasher.finalize());
}

TEST(Blake3, EmbeddedVectors) {
  // The lengths sit around the 1024-byte chunk: 1024 is one full chunk, 1025 is the first here to
  // need a parent node over two, and 102400 is exactly 100 chunks.
  const struct {
    size_t input_len;
    const char* hash;
    const char* keyed_hash;
    const char* derive_key;
  } kCases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
       "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
       "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
       "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
       "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
       "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
       "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input_len);
    const std::vector<uint8_t> input = pattern_input(c.input_len);
    EXPECT_EQ(one_shot_hex(Mode::Hash, input), c.hash);
    EXPECT_EQ(one_shot_hex(Mode::Keyed, input), c.keyed_hash);
    EXPECT_EQ(one_shot_hex(Mode::DeriveKey, input), c.derive_key);
    EXPECT_EQ(incremental_hex(Mode::Hash, input, {input.size() + 1}), c.hash);
    EXPECT_EQ(incremental_hex(Mode::Keyed, input, {input.size() + 1}), c.keyed_hash);
    EXPECT_EQ(incremental_hex(Mode::DeriveKey, input, {input.size() + 1}), c.derive_key);
  }
}

struct VectorCase {
  size_t input_len = 0;
  std::string hash;
  std::string keyed_hash;
  std::string derive_key;
};

// string_after reads the quoted text that follows `"name":` at or after pos, moving pos past it.
std::optional<std::string> string_after(const std::string& json, size_t& pos, const std::string& name) {
  // The quotes are part of the search, so "hash" does not match inside "keyed_hash".
  const size_t at = json.find("\"" + name + "\"", pos);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // For the text "key": "ab" at offset 0, the colon is at 5, open at 7 and close at 10, so the
  // result is the two characters from 8 and pos becomes 11. The value must contain no escaped
  // quote, which would end it early.
  const size_t open = json.find('"', json.find(':', at) + 1);
  const size_t close = json.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) {
    return std::nullopt;
  }
  pos = close + 1;
  return json.substr(open + 1, close - open - 1);
}

// read_vector_file reads the fixed shape of the vector file: key, context, then a list of cases
// each with input_len and three hex outputs in that order.
std::optional<std::vector<VectorCase>> read_vector_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    return std::nullopt;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::string json = text.str();
  size_t pos = 0;
  const auto key = string_after(json, pos, "key");
  const auto context = string_after(json, pos, "context_string");
  EXPECT_EQ(key, VECTOR_KEY);
  EXPECT_EQ(context, VECTOR_CONTEXT);
  std::vector<VectorCase> cases;
  for (size_t at = json.find("\"input_len\"", pos); at != std::string::npos; at = json.find("\"input_len\"", pos)) {
    VectorCase c;
    c.input_len = std::strtoull(json.c_str() + json.find(':', at) + 1, nullptr, 10);
    // Moving past this match keeps the next search from finding the same "input_len" again; the
    // three reads below then advance pos in file order.
    pos = at + 1;
    const auto h = string_after(json, pos, "hash");
    const auto k = string_after(json, pos, "keyed_hash");
    const auto d = string_after(json, pos, "derive_key");
    if (!h || !k || !d) {
      ADD_FAILURE() << "case with input_len " << c.input_len << " is incomplete";
      break;
    }
    c.hash = *h;
    c.keyed_hash = *k;
    c.derive_key = *d;
    cases.push_back(c);
  }
  return cases;
}

TEST(Blake3, VectorFile) {
  const auto cases = read_vector_file(std::string(KOVRA_TESTDATA_DIR) + "/blake3/test_vectors.json");
  ASSERT_TRUE(cases.has_value()) << "no vector file under " << KOVRA_TESTDATA_DIR;
  // Without a lower bound, a file in which no cases were found would pass, since the loop below
  // would have nothing to check.
  ASSERT_GE(cases->size(), 30u);
  for (const VectorCase& c : *cases) {
    SCOPED_TRACE(c.input_len);
    const std::vector<uint8_t> input = pattern_input(c.input_len);
    for (Mode mode : ALL_MODES) {
      SCOPED_TRACE(mode_name(mode));
      const std::string& expected = mode == Mode::Hash ? c.hash : (mode == Mode::Keyed ? c.keyed_hash : c.derive_key);
      // Two hex characters make one byte. The expected text must cover at least 128 bytes, because
      // the prefix checks below go up to that length.
      const size_t out_len = expected.size() / 2;
      EXPECT_EQ(hex(one_shot(mode, input, out_len)), expected);
      EXPECT_EQ(one_shot_hex(mode, input), expected.substr(0, 2 * OUT_LEN));

      Hasher hasher = start(mode);
      hasher.update(input);
      std::vector<uint8_t> extended(out_len);
      hasher.finalize(extended);
      EXPECT_EQ(hex(extended), expected);
      // Any shorter output is a prefix, across the 64-byte output block edges too.
      for (size_t len : {1u, 31u, 63u, 64u, 65u, 127u, 128u}) {
        std::vector<uint8_t> out(len);
        hasher.finalize(out);
        EXPECT_EQ(hex(out), expected.substr(0, 2 * len)) << len;
      }
    }
  }
}

TEST(Blake3, AwkwardSplitsMatchOneShot) {
  // In the mixed list, 63 and 1 fill a block exactly, 64 adds one more, and 960 then runs from
  // offset 128 to 1088, across the first chunk edge.
  const std::vector<std::vector<size_t>> kSplits = {
      {1}, {63}, {64}, {65}, {1023}, {1024}, {1025}, {63, 1, 64, 960, 1, 1025, 2048},
  };
  // Exact multiples of 64 and 1024 matter as much as lengths one byte longer. BLAKE3 flags the
  // last block of a chunk and the root differently, so a full buffer cannot be finished until more
  // input or finalize shows which case it is.
  for (size_t len : {0u, 1u, 63u, 64u, 65u, 128u, 1023u, 1024u, 1025u, 2048u, 2049u, 3072u, 4097u, 9000u}) {
    const std::vector<uint8_t> input = pattern_input(len);
    for (Mode mode : ALL_MODES) {
      const std::string expected = one_shot_hex(mode, input);
      for (const auto& splits : kSplits) {
        SCOPED_TRACE(testing::Message() << len << " " << mode_name(mode) << " first split " << splits[0]);
        EXPECT_EQ(incremental_hex(mode, input, splits), expected);
      }
    }
  }
}

// Random pieces, with finalize and copies taken midway, against the one-shot result: this is where
// a stack or buffer mistake that only some split shows would surface.
TEST(Blake3, RandomSplitsFinalizeAndCopies) {
  std::mt19937 rng(20261231);
  const std::vector<uint8_t> input = pattern_input(20000);
  for (int round = 0; round < 300; ++round) {
    const Mode mode = ALL_MODES[rng() % 3];
    const size_t len = rng() % input.size();
    const std::span<const uint8_t> whole = std::span(input).first(len);
    Hasher hasher = start(mode);
    std::optional<Hasher> copy;
    size_t copy_at = 0;
    size_t pos = 0;
    while (pos < len) {
      // The + 1 keeps a piece from being empty, so the loop ends; sizes up to 2100 can cover two
      // whole chunks in one update.
      const size_t n = std::min<size_t>(rng() % 2100 + 1, len - pos);
      hasher.update(whole.subspan(pos, n));
      pos += n;
      if (rng() % 4 == 0) {
        // finalize leaves the state untouched.
        EXPECT_EQ(hex(hasher.finalize()), one_shot_hex(mode, whole.first(pos)));
      }
      if (!copy && rng() % 3 == 0) {
        copy.emplace(hasher);
        copy_at = pos;
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " len " << len);
    EXPECT_EQ(hex(hasher.finalize()), one_shot_hex(mode, whole));
    if (copy) {
      // The copy goes on independently of the original, with different input.
      std::vector<uint8_t> tail(len - copy_at + 37, 0xa5);
      // The copy's input comes to len + 37 bytes: with len 5000 and copy_at 3000 the tail is 2037
      // bytes, giving 5037. The 37 keeps the tail from being empty when the copy was taken at the
      // very end.
      copy->update(tail);
      std::vector<uint8_t> expected_input(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(copy_at));
      expected_input.insert(expected_input.end(), tail.begin(), tail.end());
      EXPECT_EQ(hex(copy->finalize()), one_shot_hex(mode, expected_input));
      // Assigning over a hasher with a deeper stack leaves only the source's state.
      Hasher deep = start(mode);
      // 20000 bytes are 19 full chunks and 544 bytes over, which in BLAKE3's tree leaves subtrees
      // of 16, 2 and 1 chunks waiting to be joined. One left behind by the assignment would change
      // the digest.
      deep.update(input);
      deep = *copy;
      EXPECT_EQ(hex(deep.finalize()), one_shot_hex(mode, expected_input));
    }
  }
}

// ---- Cross-check against the b3sum program for this protocol's derivations.

using test::find_program;
using test::run_b3sum;
using test::TempDir;

TEST(Blake3, AgreesWithB3sum) {
  const auto b3sum = find_program("b3sum");
  // A missing program fails the test; it is not skipped.
  ASSERT_TRUE(b3sum.has_value()) << "b3sum is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  const char* kContexts[] = {
      "KOVRA-v2-user-id-tag",  "KOVRA-v2-user-id-mask", "KOVRA-v2-client-auth-key", "KOVRA-v2-master-key",
      "KOVRA-v2-c2s-aead-key", "KOVRA-v2-s2c-aead-key", "KOVRA-v2-symmetric-rekey",
  };
  // Material of the sizes the handshake derives from, plus edge sizes around one chunk.
  std::vector<uint8_t> material(2500);
  for (size_t i = 0; i < material.size(); ++i) {
    material[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // 1241 runs 217 bytes into the second chunk and 2500 reaches the third, so derivation is
  // compared over parent nodes too; 0 gives an empty file.
  for (size_t len : {0u, 32u, 64u, 96u, 160u, 1024u, 1241u, 2500u}) {
    const std::span<const uint8_t> piece = std::span(material).first(len);
    const std::string file = dir.write("material-" + std::to_string(len), piece);
    for (const char* context : kContexts) {
      SCOPED_TRACE(testing::Message() << context << " over " << len);
      EXPECT_EQ(hex(derive_key(context, piece)),
                run_b3sum(*b3sum, std::string("--derive-key '") + context + "' '" + file + "'"));
    }
    EXPECT_EQ(hex(hash(piece)), run_b3sum(*b3sum, "'" + file + "'")) << len;
  }

  std::array<uint8_t, KEY_LEN> key;
  for (size_t i = 0; i < key.size(); ++i) {
    // Runs from 240 down to 240 - 31 * 5 = 85 for a 32-byte key, so no value wraps below zero.
    key[i] = static_cast<uint8_t>(0xf0 - i * 5);
  }
  const std::string key_file = dir.write("key", key);
  const std::string finish = dir.write("finish", as_bytes("KOVRA-v2-server-finish"));
  // b3sum --keyed takes the key from standard input as raw bytes, hence the redirect from a file
  // that holds the key itself and not its hex text.
  EXPECT_EQ(hex(keyed_hash(key, as_bytes("KOVRA-v2-server-finish"))),
            run_b3sum(*b3sum, "--keyed '" + finish + "' < '" + key_file + "'"));
  // The finish label above is 22 bytes and fits in one block. This message needs two chunks, so
  // the key must also reach the second chunk and the parent node.
  const std::span<const uint8_t> long_input = std::span(material).first(1241);
  const std::string long_file = dir.write("keyed-1241", long_input);
  EXPECT_EQ(hex(keyed_hash(key, long_input)), run_b3sum(*b3sum, "--keyed '" + long_file + "' < '" + key_file + "'"));
}

}  // namespace
}  // namespace kovra::blake3
