// Secrets wipe themselves: a Secret<N> when it is destroyed and when it is moved from, a
// SecretBuffer when it is destroyed or replaced, and the text and byte helpers over their whole
// capacity. None of them can be copied. This program's heap blocks are looked at as they are
// freed (support/freed_blocks.hpp); a sanitizer's runtime owns the allocator, so there the heap
// cases run without that look.

#include "kovra/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "support/freed_blocks.hpp"
#include "support/hex.hpp"

namespace kovra {
namespace {

static_assert(!std::is_copy_constructible_v<Secret<32>> && !std::is_copy_assignable_v<Secret<32>>);
static_assert(std::is_nothrow_move_constructible_v<Secret<32>> && std::is_nothrow_move_assignable_v<Secret<32>>);
static_assert(!std::is_copy_constructible_v<SecretBuffer> && !std::is_copy_assignable_v<SecretBuffer>);
static_assert(std::is_nothrow_move_constructible_v<SecretBuffer> && std::is_nothrow_move_assignable_v<SecretBuffer>);

// A 32-byte marker that no other memory of the test holds by chance.
std::array<uint8_t, 32> marker(uint8_t seed) {
  std::array<uint8_t, 32> m{};
  for (size_t i = 0; i < m.size(); ++i) {
    m[i] = static_cast<uint8_t>(0xA5 ^ (seed + 37 * i));
  }
  return m;
}

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(Secret, DestructionWipesItsBytesWhereTheyLay) {
  const auto m = marker(1);
  alignas(Secret<32>) std::array<uint8_t, sizeof(Secret<32>)> storage{};
  auto* secret = new (storage.data()) Secret<32>(std::span<const uint8_t, 32>(m));
  ASSERT_EQ(test::hex(storage), test::hex(m));
  secret->~Secret();
  EXPECT_TRUE(all_zero(storage)) << test::hex(storage);
}

TEST(Secret, MovingTakesTheBytesAndWipesTheSource) {
  const auto first = marker(2);
  const auto second = marker(3);
  Secret<32> a{std::span<const uint8_t, 32>(first)};
  Secret<32> b(std::move(a));
  EXPECT_TRUE(all_zero(a.bytes()));
  EXPECT_EQ(test::hex(b.bytes()), test::hex(first));

  Secret<32> c{std::span<const uint8_t, 32>(second)};
  c = std::move(b);
  EXPECT_TRUE(all_zero(b.bytes()));
  EXPECT_EQ(test::hex(c.bytes()), test::hex(first));
}

// Each case leaves a secret's marker in heap memory it then gives back; no freed block may hold
// any of the marker's 32 bytes in a row.
TEST(SecretBuffer, NoFreedBlockHoldsTheSecret) {
  const auto m = marker(4);
  const struct {
    const char* name;
    std::function<void()> use;
  } kCases[] = {
      {"a SecretBuffer destroyed",
       [&] {
         SecretBuffer buffer(100);
         std::copy(m.begin(), m.end(), buffer.bytes().begin() + 50);
       }},
      {"a SecretBuffer replaced by a move",
       [&] {
         SecretBuffer buffer(64);
         std::copy(m.begin(), m.end(), buffer.bytes().begin());
         buffer = SecretBuffer(8);
       }},
      {"a text wiped after it shrank",
       [&] {
         std::string text(200, 'x');
         std::memcpy(text.data() + 150, m.data(), m.size());
         text.resize(10);
         wipe_string(text);
         EXPECT_TRUE(text.empty());
       }},
      {"bytes wiped after they shrank",
       [&] {
         std::vector<uint8_t> bytes(200, 0x11);
         std::copy(m.begin(), m.end(), bytes.begin() + 150);
         bytes.resize(10);
         wipe_vector(bytes);
         EXPECT_TRUE(bytes.empty());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t freed = 0;
    size_t holding = 0;
    {
      test::InspectFrees look([&](std::span<const unsigned char> block) {
        freed += 1;
        if (std::search(block.begin(), block.end(), m.begin(), m.end()) != block.end()) {
          holding += 1;
        }
      });
      c.use();
    }
    EXPECT_EQ(holding, 0u);
    if (test::CAN_INSPECT_FREES) {
      EXPECT_GE(freed, 1u);
    }
  }
}

}  // namespace
}  // namespace kovra
