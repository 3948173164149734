#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/memcheck.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../src/crypto/mlkem_field.hpp"
#include "../src/crypto/mlkem_sampling.hpp"
#include "kovra/crypto/mlkem768.hpp"
#include "kovra/crypto/sha3.hpp"
#include "support/hex.hpp"

extern char** environ;

namespace kovra::mlkem768 {
namespace {

using Ek = std::array<uint8_t, ENCAPS_KEY_LEN>;
using Dk = std::array<uint8_t, DECAPS_KEY_LEN>;
using Ct = std::array<uint8_t, CIPHERTEXT_LEN>;
using Key = std::array<uint8_t, SHARED_KEY_LEN>;
using Seed = std::array<uint8_t, SEED_LEN>;

const std::string VECTOR_DIR = std::string(KOVRA_TESTDATA_DIR) + "/ml-kem-768/";

using test::hex;
using test::unhex;

template <size_t N>
std::array<uint8_t, N> fixed(const std::string& text) {
  const auto bytes = unhex(text);
  EXPECT_EQ(bytes.size(), N);
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// read_vector_file returns the "name = hex" lines of a vector file; the first of a repeated name
// wins. It returns an empty map when the file is absent, which the tests count as a failure.
std::map<std::string, std::string> read_vector_file(const std::string& name) {
  std::map<std::string, std::string> values;
  std::ifstream in(VECTOR_DIR + name);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) {
      values.emplace(line.substr(0, eq), line.substr(line.rfind(' ') + 1));
    }
  }
  return values;
}

// [SECTION] Field arithmetic, checked against exact integer formulas over the whole domain.

TEST(MlKem768Field, CompressRoundsExactlyForEveryValue) {
  for (int32_t x = 0; x < detail::Q; ++x) {
    SCOPED_TRACE(x);
    // round(2^d x / q) with q odd is floor((2^(d+1) x + q) / 2q).
    ASSERT_EQ(detail::compress<1>(static_cast<int16_t>(x)), ((4 * x + detail::Q) / (2 * detail::Q)) % 2);
    ASSERT_EQ(detail::compress<4>(static_cast<int16_t>(x)), ((32 * x + detail::Q) / (2 * detail::Q)) % 16);
    ASSERT_EQ(detail::compress<10>(static_cast<int16_t>(x)), ((2048 * x + detail::Q) / (2 * detail::Q)) % 1024);
  }
  for (uint16_t y = 0; y < 1024; ++y) {
    ASSERT_EQ(detail::decompress<10>(y), (2 * y * detail::Q + 1024) / 2048) << y;
  }
}

TEST(MlKem768Field, ReductionsStayCongruentAndInRange) {
  auto mod_q = [](int64_t v) { return ((v % detail::Q) + detail::Q) % detail::Q; };
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int16_t r = detail::barrett_reduce(static_cast<int16_t>(a));
    ASSERT_EQ(mod_q(r), mod_q(a)) << a;
    ASSERT_LE(std::abs(r), (detail::Q - 1) / 2) << a;
  }
  // 2^16 * 169 = 1 mod q, so a * 2^-16 = 169 a.
  const int32_t limit = detail::Q * 32768;
  for (int32_t a = -limit + 1; a < limit; a += 9973) {
    const int16_t r = detail::montgomery_reduce(a);
    ASSERT_EQ(mod_q(r), mod_q(int64_t{a} * 169)) << a;
    ASSERT_LT(std::abs(r), detail::Q) << a;
  }
  // fqmul works on 16-bit halves; it must agree with the 32-bit reduction of the full product.
  for (int32_t a = -32768; a <= 32767; a += 7) {
    for (int32_t b = -(detail::Q - 1); b < detail::Q; b += 97) {
      const auto a16 = static_cast<int16_t>(a);
      const auto b16 = static_cast<int16_t>(b);
      ASSERT_EQ(detail::fqmul(a16, b16), detail::montgomery_reduce(a * b)) << a << " " << b;
    }
  }
}

// [SECTION] Accumulated test: a SHAKE-128 stream drives every input and a running SHAKE-128
// absorbs every output.

std::string accumulate(size_t cases, Key* first_key = nullptr, Key* first_rejection = nullptr) {
  Shake128 rng;
  Shake128 acc;
  rng.absorb({});
  for (size_t i = 0; i < cases; ++i) {
    Seed d;
    Seed z;
    Seed m;
    Ct bad_ct;
    rng.squeeze(d);
    rng.squeeze(z);
    rng.squeeze(m);
    rng.squeeze(bad_ct);
    Ek ek;
    Dk dk;
    Ct ct;
    Key k;
    Key k_decaps;
    Key k_rejected;
    keygen(d, z, ek, dk);
    encaps(ek, m, ct, k);
    decaps(dk, ct, k_decaps);
    if (k_decaps != k) {
      ADD_FAILURE() << "case " << i << ": decapsulation disagrees";
    }
    decaps(dk, bad_ct, k_rejected);
    acc.absorb(ek);
    acc.absorb(dk);
    acc.absorb(ct);
    acc.absorb(k);
    acc.absorb(k_rejected);
    if (i == 0 && first_key != nullptr) {
      *first_key = k;
      *first_rejection = k_rejected;
    }
  }
  std::array<uint8_t, 32> out;
  acc.squeeze(out);
  return hex(out);
}

TEST(MlKem768Accumulated, MatchesPublishedFigures) {
  const struct {
    size_t cases;
    const char* figure;
  } kCases[] = {
      {1, "f98f7d4cdfead60fca190b36cf84af5438f98a03c5ca3780ee73fea10fa834a6"},
      {100, "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7"},
      {10000, "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cases);
    EXPECT_EQ(accumulate(c.cases), c.figure);
  }
}

TEST(MlKem768Accumulated, FirstCaseKeys) {
  Key k;
  Key k_rejected;
  (void)accumulate(1, &k, &k_rejected);
  EXPECT_EQ(hex(k), "fe627621fe296186fce32243dd554bdda38971b47f18461f21323782dfe5ff89");
  EXPECT_EQ(hex(k_rejected), "b877da792d89f28049b590121601202d2bc8f5f1af8382bf4f3941050dd5172b");
}

// The portable permutation must give the figures the vector one gives: the run sees several
// matrix entries that need a fourth SHAKE-128 block, in every batch shape (key generation,
// encapsulation, decapsulation).
TEST(MlKem768Accumulated, PortablePermutationGivesTheSameFigures) {
  struct PortableKeccak {
    PortableKeccak() { kovra::detail::set_keccak_x4_vector(false); }
    ~PortableKeccak() { kovra::detail::set_keccak_x4_vector(true); }
  };
  const char* const want = "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7";
  {
    PortableKeccak portable;
    EXPECT_EQ(accumulate(100), want);
  }
  if (kovra::detail::keccak_x4_vector_available()) {
    EXPECT_EQ(accumulate(100), want);
  }
}

// [SECTION] Vector files.

// Both files made their key pairs with G(d) alone, the derivation of the draft standard; the final
// one hashes G(d || 3). Key generation is therefore checked to differ, and encapsulation and
// decapsulation are checked from the files' keys. The unlucky key's rho makes entry [0][0] of the
// matrix need 576 bytes of SHAKE-128 output, one block more than usual.
TEST(MlKem768Vectors, DraftKeyPairsEncapsulateAndDecapsulate) {
  for (const char* name : {"intermediate-ML-KEM-768.txt", "unluckysample-ML-KEM-768.txt"}) {
    SCOPED_TRACE(name);
    auto v = read_vector_file(name);
    ASSERT_FALSE(v.empty()) << "no vector file " << VECTOR_DIR << name;
    const auto ek = fixed<ENCAPS_KEY_LEN>(v["ek"]);
    const auto dk = fixed<DECAPS_KEY_LEN>(v["dk"]);
    Ek ek_from_d;
    Dk dk_from_d;
    keygen(fixed<32>(v["d"]), fixed<32>(v["z"]), ek_from_d, dk_from_d);
    EXPECT_NE(hex(ek_from_d), v["ek"]);
    EXPECT_TRUE(check_encapsulation_key(ek));

    Ct ct;
    Key k;
    encaps(ek, fixed<32>(v["m"]), ct, k);
    EXPECT_EQ(hex(ct), v["c"]);
    EXPECT_EQ(hex(k), v["K"]);
    Key k_decaps;
    decaps(dk, ct, k_decaps);
    EXPECT_EQ(hex(k_decaps), v["K"]);
  }
}

// The re-encrypted ciphertext differs from this one only after an early zero byte, so a compare
// that stops at a zero would accept it.
TEST(MlKem768Vectors, ImplicitRejectionComparesWholeCiphertext) {
  auto v = read_vector_file("strcmp-ML-KEM-768.txt");
  ASSERT_FALSE(v.empty()) << "no vector file " << VECTOR_DIR << "strcmp-ML-KEM-768.txt";
  const auto dk = fixed<DECAPS_KEY_LEN>(v["dk"]);
  const auto ct = fixed<CIPHERTEXT_LEN>(v["c"]);
  Key k;
  decaps(dk, ct, k);
  EXPECT_EQ(hex(k), v["K"]);
  Key rejection;
  Shake256 j;
  j.absorb(std::span(dk).last<32>());
  j.absorb(ct);
  j.squeeze(rejection);
  EXPECT_EQ(hex(k), hex(rejection));
}

// [SECTION] Decapsulation of damaged ciphertexts.

TEST(MlKem768Decaps, DamagedCiphertextGivesRejectionKey) {
  Seed d{};
  Seed z{};
  Seed m{};
  d.fill(1);
  z.fill(2);
  m.fill(3);
  Ek ek;
  Dk dk;
  Ct ct;
  Key k;
  keygen(d, z, ek, dk);
  encaps(ek, m, ct, k);
  // A flip in the first byte, the last byte of u, the first byte of v and the last byte.
  for (size_t pos : {size_t{0}, size_t{959}, size_t{960}, CIPHERTEXT_LEN - 1}) {
    SCOPED_TRACE(pos);
    Ct damaged = ct;
    damaged[pos] ^= 0x01;
    Key got;
    decaps(dk, damaged, got);
    Key rejection;
    Shake256 j;
    j.absorb(z);
    j.absorb(damaged);
    j.squeeze(rejection);
    EXPECT_EQ(hex(got), hex(rejection));
    EXPECT_NE(hex(got), hex(k));
  }
}

// [SECTION] Lockstep sponges.

// Digests run beside each other and beside matrix entries must equal the one-state hashes, for
// messages on both sides of the rate (136 bytes) and split anywhere between head and tail. Each
// batch is full (nine entries and eight digests), so states are reused.
TEST(MlKem768LaneJobs, DigestsMatchSingleSponges) {
  Shake128 rng;
  rng.absorb({});
  std::vector<uint8_t> message(300);
  rng.squeeze(message);
  const struct {
    size_t len;
    size_t head;
  } kCases[] = {{0, 0}, {1, 1}, {135, 0}, {136, 136}, {136, 100}, {137, 1}, {271, 136}, {272, 272}, {273, 200}};
  std::array<std::array<uint8_t, 32>, std::size(kCases)> sha3{};
  std::array<std::array<uint8_t, 32>, std::size(kCases)> shake{};
  detail::LaneJobs jobs;
  detail::PolyMatrix a;
  for (size_t first = 0; first < std::size(kCases); first += 4) {
    jobs.add_matrix(std::array<uint8_t, 32>{}, false, a);
    for (size_t i = first; i < std::min(first + 4, std::size(kCases)); ++i) {
      const auto m = std::span<const uint8_t>(message).first(kCases[i].len);
      jobs.add_digest(detail::SHA3_DOMAIN, m.first(kCases[i].head), m.subspan(kCases[i].head), sha3[i]);
      jobs.add_digest(detail::SHAKE_DOMAIN, m.first(kCases[i].head), m.subspan(kCases[i].head), shake[i]);
    }
    jobs.run();
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].len);
    const auto m = std::span<const uint8_t>(message).first(kCases[i].len);
    std::array<uint8_t, 32> want;
    sha3_256(m, want);
    EXPECT_EQ(hex(sha3[i]), hex(want));
    shake256(m, want);
    EXPECT_EQ(hex(shake[i]), hex(want));
  }
}

// [SECTION] The expanded decapsulation key.

// The expanded key begins with the plain one and decapsulates every ciphertext, good or damaged
// (first byte, inside u, inside v), to the key the plain one gives.
TEST(MlKem768Expanded, DecapsulatesAsThePlainKey) {
  Shake128 rng;
  rng.absorb(std::array<uint8_t, 1>{0x5A});
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    Seed d;
    Seed z;
    Seed m;
    rng.squeeze(d);
    rng.squeeze(z);
    rng.squeeze(m);
    Ek ek;
    Dk dk;
    Ek ek_expanded;
    std::array<uint8_t, EXPANDED_DECAPS_KEY_LEN> dk_expanded;
    keygen(d, z, ek, dk);
    keygen_expanded(d, z, ek_expanded, dk_expanded);
    ASSERT_EQ(hex(ek_expanded), hex(ek));
    ASSERT_EQ(hex(std::span(dk_expanded).first<DECAPS_KEY_LEN>()), hex(dk));

    Ct ct;
    Key k;
    encaps(ek, m, ct, k);
    for (const size_t damaged_at : {CIPHERTEXT_LEN, size_t{0}, size_t{400}, size_t{1000}}) {
      Ct c = ct;
      if (damaged_at < CIPHERTEXT_LEN) {
        c[damaged_at] ^= 0x10;
      }
      Key plain;
      Key expanded;
      decaps(dk, c, plain);
      decaps_expanded(dk_expanded, c, expanded);
      EXPECT_EQ(hex(expanded), hex(plain)) << damaged_at;
      EXPECT_EQ(damaged_at == CIPHERTEXT_LEN, hex(expanded) == hex(k)) << damaged_at;
    }
  }
}

// [SECTION] Encapsulation-key check.

std::vector<std::string> gunzip_lines(const std::string& path) {
  std::vector<std::string> lines;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) {
    return lines;
  }
  std::string text;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  gzclose(f);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      lines.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return lines;
}

TEST(MlKem768CheckKey, ModulusVectorsAllFail) {
  const auto lines = gunzip_lines(VECTOR_DIR + "modulus-ML-KEM-768.txt.gz");
  ASSERT_EQ(lines.size(), 780u) << "modulus-ML-KEM-768.txt.gz under " << VECTOR_DIR;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(check_encapsulation_key(fixed<ENCAPS_KEY_LEN>(lines[i])));
  }
}

TEST(MlKem768CheckKey, Cases) {
  Seed d{};
  Seed z{};
  Ek valid;
  Dk dk;
  keygen(d, z, valid, dk);
  const struct {
    const char* name;
    size_t pos;
    std::vector<uint8_t> bytes;
    bool ok;
  } kCases[] = {
      {"generated key", 0, {}, true},
      {"first value 3328", 0, {0x00, 0x0D, 0x00}, true},
      {"first value 3329", 0, {0x01, 0x0D, 0x00}, false},
      {"second value 3328", 0, {0x00, 0x00, 0xD0}, true},
      {"second value 3329", 0, {0x00, 0x10, 0xD0}, false},
      {"last value 4095", 1149, {0x00, 0xF0, 0xFF}, false},
      {"rho all 0xFF", 1152, std::vector<uint8_t>(32, 0xFF), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ek ek = valid;
    std::copy(c.bytes.begin(), c.bytes.end(), ek.begin() + static_cast<ptrdiff_t>(c.pos));
    EXPECT_EQ(check_encapsulation_key(ek), c.ok);
  }
}

// [SECTION] Constant time under memcheck. The test re-runs this executable under valgrind with
// MEMCHECK_CHILD set; the child marks the secret inputs undefined, and memcheck then reports any
// conditional jump or address computed from them.

constexpr const char* MEMCHECK_CHILD = "KOVRA_MEMCHECK_CHILD";
constexpr int MEMCHECK_ERROR_EXIT = 97;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// run_under_memcheck starts this executable's memcheck child for one mode and returns its exit
// status, -1 when valgrind cannot be started, or -2 when the child did not exit normally.
int run_under_memcheck(const std::string& mode, bool quiet) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(MEMCHECK_CHILD) + "=" + mode);
  std::vector<char*> envp;
  for (auto& e : env_strings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  std::string error_exit = "--error-exitcode=" + std::to_string(MEMCHECK_ERROR_EXIT);
  std::string self = "/proc/self/exe";
  char self_path[4096];
  const ssize_t n = readlink(self.c_str(), self_path, sizeof(self_path) - 1);
  if (n <= 0) {
    return -1;
  }
  self_path[n] = '\0';
  std::string filter = "--gtest_filter=MlKem768ConstantTime.DecapsHasNoSecretBranches";
  std::string tool = "valgrind";
  std::string quiet_flag = "--quiet";
  std::string origins = "--track-origins=yes";
  std::vector<char*> argv = {
      tool.data(), quiet_flag.data(), error_exit.data(), origins.data(), self_path, filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  const int rc = posix_spawnp(&pid, "valgrind", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -2;
  }
  return WEXITSTATUS(status);
}

// memcheck_child runs inside valgrind. rho stays defined: it is public, and matrix sampling
// rejects candidates by value, as the standard intends.
void memcheck_child(const std::string& mode) {
  ASSERT_TRUE(RUNNING_ON_VALGRIND);
  Seed d;
  Seed z;
  Seed m;
  d.fill(0x11);
  z.fill(0x22);
  m.fill(0x33);
  Ek ek;
  Dk dk;
  Ct ct;
  Key k;
  keygen(d, z, ek, dk);
  encaps(ek, m, ct, k);
  Ct damaged = ct;
  damaged[500] ^= 0x40;
  Key rejection;
  {
    Shake256 j;
    j.absorb(z);
    j.absorb(damaged);
    j.squeeze(rejection);
  }

  const size_t rho_offset = 2 * 1152;
  auto mark_secret = [&](Dk& key, Ct& c) {
    VALGRIND_MAKE_MEM_UNDEFINED(key.data(), key.size());
    VALGRIND_MAKE_MEM_DEFINED(key.data() + rho_offset, 32);
    VALGRIND_MAKE_MEM_UNDEFINED(c.data(), c.size());
  };
  if (mode == "control") {
    // The key check branches on its input by design: memcheck must notice that.
    Ek secret_ek = ek;
    VALGRIND_MAKE_MEM_UNDEFINED(secret_ek.data(), secret_ek.size());
    const bool ok = check_encapsulation_key(secret_ek);
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof(ok));
    EXPECT_TRUE(ok);
    return;
  }
  const struct {
    Ct* ciphertext;
    Key* want;
  } kCases[] = {{&ct, &k}, {&damaged, &rejection}};
  for (const auto& c : kCases) {
    Dk secret_dk = dk;
    Ct secret_ct = *c.ciphertext;
    mark_secret(secret_dk, secret_ct);
    Key got;
    decaps(secret_dk, secret_ct, got);
    VALGRIND_MAKE_MEM_DEFINED(got.data(), got.size());
    EXPECT_EQ(hex(got), hex(*c.want));
  }
  // The expanded key's matrix comes from rho and stays defined as rho does.
  std::array<uint8_t, EXPANDED_DECAPS_KEY_LEN> dk_expanded;
  Ek ek_expanded;
  keygen_expanded(d, z, ek_expanded, dk_expanded);
  for (const auto& c : kCases) {
    auto secret_dk = dk_expanded;
    Ct secret_ct = *c.ciphertext;
    VALGRIND_MAKE_MEM_UNDEFINED(secret_dk.data(), DECAPS_KEY_LEN);
    VALGRIND_MAKE_MEM_DEFINED(secret_dk.data() + rho_offset, 32);
    VALGRIND_MAKE_MEM_UNDEFINED(secret_ct.data(), secret_ct.size());
    Key got;
    decaps_expanded(secret_dk, secret_ct, got);
    VALGRIND_MAKE_MEM_DEFINED(got.data(), got.size());
    EXPECT_EQ(hex(got), hex(*c.want));
  }
}

TEST(MlKem768ConstantTime, DecapsHasNoSecretBranches) {
  if (const char* mode = std::getenv(MEMCHECK_CHILD); mode != nullptr) {
    memcheck_child(mode);
    return;
  }
  if (SANITIZED) {
    GTEST_SKIP() << "memcheck cannot run a sanitizer build";
  }
  // First the harness must catch a function that does branch on its input. Where it cannot
  // (no valgrind, or debug info this valgrind cannot read, as with clang 14's DWARF 5), the
  // check is skipped rather than passed.
  const int control = run_under_memcheck("control", true);
  if (control != MEMCHECK_ERROR_EXIT) {
    GTEST_SKIP() << "memcheck cannot check this executable (control run ended with " << control << ")";
  }
  EXPECT_EQ(run_under_memcheck("decaps", false), 0)
      << "memcheck saw decapsulation use secret data (or the child test failed)";
}

}  // namespace
}  // namespace kovra::mlkem768
