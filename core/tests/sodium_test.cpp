// The libsodium wrappers against the published vectors: X25519 from RFC 7748 section 6.1 and
// ChaCha20-Poly1305 from RFC 8439 section 2.8.2.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kovra/crypto/aead.hpp"
#include "kovra/crypto/x25519.hpp"
#include "support/hex.hpp"

namespace kovra {
namespace {

using test::hex;
using test::unhex;

// The text must spell at most 32 bytes, because the copy takes its length from the decoded bytes
// and not from the array. A shorter text leaves the tail zero.
std::array<uint8_t, 32> key32(std::string_view text) {
  const std::vector<uint8_t> bytes = unhex(text);
  std::array<uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(X25519, Rfc7748Vector) {
  const auto alice_secret = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob_secret = key32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  std::array<uint8_t, 32> alice_public{};
  std::array<uint8_t, 32> bob_public{};
  x25519::public_key(alice_secret, alice_public);
  x25519::public_key(bob_secret, bob_public);
  EXPECT_EQ(hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  // Each side joins its own secret with the public key computed above for the other, so the two
  // calls must meet in one value.
  std::array<uint8_t, 32> alice_shared{};
  std::array<uint8_t, 32> bob_shared{};
  ASSERT_TRUE(x25519::shared_secret(alice_secret, bob_public, alice_shared));
  ASSERT_TRUE(x25519::shared_secret(bob_secret, alice_public, bob_shared));
  EXPECT_EQ(hex(alice_shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(bob_shared), hex(alice_shared));
}

// public_key takes a different road from the ladder (the Edwards base table and the map to
// u); the ladder is the reference on edge scalars and on many random ones.
TEST(X25519, PublicKeyAgreesWithTheLadder) {
  std::vector<std::array<uint8_t, 32>> secrets;
  // Zero is a usable secret here: X25519 clamping clears bits 0 to 2 and 255 and sets bit 254, so
  // the scalar multiplied is never zero.
  secrets.push_back({});
  std::array<uint8_t, 32> all_ones{};
  all_ones.fill(0xFF);
  secrets.push_back(all_ones);
  // In the first byte, 0x01 and 0x07 lie wholly in the three bits that clamping clears, and 0x08
  // is the lowest bit it keeps. In the last byte, 0x80 is bit 255, which is cleared as well. The
  // second push keeps the first byte set, so each value gives two secrets.
  for (const uint8_t b : {uint8_t{0x01}, uint8_t{0x07}, uint8_t{0x08}, uint8_t{0x80}}) {
    std::array<uint8_t, 32> s{};
    s[0] = b;
    secrets.push_back(s);
    s[31] = b;
    secrets.push_back(s);
  }
  for (int i = 0; i < 2000; ++i) {
    std::array<uint8_t, 32> s{};
    randombytes_buf(s.data(), s.size());
    secrets.push_back(s);
  }
  for (const auto& secret : secrets) {
    std::array<uint8_t, 32> expected{};
    ASSERT_EQ(crypto_scalarmult_curve25519_base(expected.data(), secret.data()), 0);
    std::array<uint8_t, 32> got{};
    x25519::public_key(secret, got);
    // The random secrets differ from run to run, so the message has to carry the one that failed.
    ASSERT_EQ(hex(got), hex(expected)) << "secret " << hex(secret);
  }
}

// A clamped scalar is a multiple of 8, so it sends a point whose order divides 8 to the identity,
// whatever the secret is. The result would be all zeros, and the call must report failure instead
// of handing that out as a shared secret.
TEST(X25519, RefusesLowOrderPoints) {
  const auto secret = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const std::string kLowOrder[] = {
      std::string(64, '0'),                                                // u = 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1, order 4
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
  };
  for (const auto& point : kLowOrder) {
    SCOPED_TRACE(point);
    std::array<uint8_t, 32> out;
    // The filler is not zero, so the zeros expected below must have been written by the refused
    // call.
    out.fill(0xAA);
    EXPECT_FALSE(x25519::shared_secret(secret, key32(point), out));
    EXPECT_EQ(hex(out), std::string(64, '0'));
  }
}

// RFC 8439 section 2.8.2.
struct AeadVector {
  std::array<uint8_t, 32> key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::vector<uint8_t> nonce = unhex("070000004041424344454647");
  std::vector<uint8_t> aad = unhex("50515253c0c1c2c3c4c5c6c7");
  // 114 bytes: one whole 64-byte ChaCha20 block and 50 bytes of the next, or seven 16-byte
  // Poly1305 blocks and 2 bytes that need padding.
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  std::string ciphertext_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116";
  std::string tag_hex = "1ae10b594f09e26a7e902ecbd0600691";

  // The span borrows from nonce, so it must not outlive this struct, and nonce must hold at least
  // 12 bytes.
  std::span<const uint8_t, 12> nonce_span() const { return std::span<const uint8_t, 12>(nonce.data(), 12); }
};

TEST(ChaCha20Poly1305, Rfc8439Vector) {
  const AeadVector v;
  std::vector<uint8_t> data(v.plaintext.begin(), v.plaintext.end());
  std::array<uint8_t, aead::TAG_LEN> tag{};
  aead::seal(v.key, v.nonce_span(), v.aad, data, tag);
  EXPECT_EQ(hex(data), v.ciphertext_hex);
  EXPECT_EQ(hex(tag), v.tag_hex);

  // Sealing and opening both work in place: data holds the ciphertext here and the plaintext again
  // afterwards.
  ASSERT_TRUE(aead::open(v.key, v.nonce_span(), v.aad, data, tag));
  EXPECT_EQ(std::string(data.begin(), data.end()), v.plaintext);
}

TEST(ChaCha20Poly1305, OpenRefusesTamperingAndLeavesDataUntouched) {
  const AeadVector v;
  const struct {
    const char* what;
    // Bits count from the lowest bit of byte 0. Tag bit 127 is thus mask 0x80 in byte 15, and data
    // bit 77 is mask 0x20 in byte 9.
    size_t tag_bit;  // SIZE_MAX: leave the tag alone
    size_t data_bit;
    size_t aad_byte;
    size_t nonce_byte;
  } kCases[] = {
      {"tag bit 0", 0, SIZE_MAX, SIZE_MAX, SIZE_MAX},       {"last tag bit", 127, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"ciphertext bit", SIZE_MAX, 77, SIZE_MAX, SIZE_MAX}, {"aad byte", SIZE_MAX, SIZE_MAX, 11, SIZE_MAX},
      {"nonce byte", SIZE_MAX, SIZE_MAX, SIZE_MAX, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Fresh copies for each case, so that exactly one input is wrong at a time.
    std::vector<uint8_t> data = unhex(v.ciphertext_hex);
    std::vector<uint8_t> tag_bytes = unhex(v.tag_hex);
    std::vector<uint8_t> aad = v.aad;
    std::vector<uint8_t> nonce = v.nonce;
    if (c.tag_bit != SIZE_MAX) {
      tag_bytes[c.tag_bit / 8] ^= static_cast<uint8_t>(1u << (c.tag_bit % 8));
    }
    if (c.data_bit != SIZE_MAX) {
      data[c.data_bit / 8] ^= static_cast<uint8_t>(1u << (c.data_bit % 8));
    }
    if (c.aad_byte != SIZE_MAX) {
      aad[c.aad_byte] ^= 0x01;
    }
    if (c.nonce_byte != SIZE_MAX) {
      nonce[c.nonce_byte] ^= 0x01;
    }
    // Taken after the changes above, so the comparison is with what open was handed, not with the
    // vector's ciphertext.
    const std::vector<uint8_t> before = data;
    EXPECT_FALSE(aead::open(v.key, std::span<const uint8_t, 12>(nonce.data(), 12), aad, data,
                            std::span<const uint8_t, 16>(tag_bytes.data(), 16)));
    EXPECT_EQ(data, before);
  }
}

// open checks the tag itself before decrypting, so its padding and length block must agree with
// sealing at every length, around each 16-byte and 64-byte boundary.
TEST(ChaCha20Poly1305, RoundTripsAtEveryLength) {
  const AeadVector v;
  std::vector<size_t> data_lens;
  for (size_t n = 0; n <= 130; ++n) {
    data_lens.push_back(n);
  }
  // 16384 is a whole number of both block sizes, and 16400 adds one more 16-byte block.
  data_lens.push_back(16384);
  data_lens.push_back(16400);
  // No aad, then lengths below, at and just past one 16-byte block, and one byte past two.
  for (const size_t aad_len : {0u, 1u, 5u, 15u, 16u, 17u, 33u}) {
    for (const size_t data_len : data_lens) {
      SCOPED_TRACE(std::to_string(aad_len) + " bytes of aad, " + std::to_string(data_len) + " of data");
      std::vector<uint8_t> aad(aad_len);
      std::vector<uint8_t> plain(data_len);
      for (size_t i = 0; i < data_len; ++i) {
        // Adding aad_len gives each aad length different plaintext for the same data length.
        plain[i] = static_cast<uint8_t>(i * 31 + aad_len);
      }
      for (size_t i = 0; i < aad_len; ++i) {
        aad[i] = static_cast<uint8_t>(0xA0 + i);
      }
      std::vector<uint8_t> data = plain;
      std::array<uint8_t, aead::TAG_LEN> tag{};
      aead::seal(v.key, v.nonce_span(), aad, data, tag);
      ASSERT_TRUE(aead::open(v.key, v.nonce_span(), aad, data, tag));
      ASSERT_EQ(data, plain);
      // The successful open turned data back into plaintext, so it is sealed again to get a
      // ciphertext to refuse. Key, nonce, aad and message are unchanged, so the tag comes out the
      // same too.
      aead::seal(v.key, v.nonce_span(), aad, data, tag);
      // The flipped bit moves with the length, so every tag byte gets its turn: 17 bytes of data
      // alter byte 1, and 16384 alter byte 0.
      tag[data_len % aead::TAG_LEN] ^= 0x80;
      const std::vector<uint8_t> sealed = data;
      ASSERT_FALSE(aead::open(v.key, v.nonce_span(), aad, data, tag));
      ASSERT_EQ(data, sealed);
    }
  }
}

}  // namespace
}  // namespace kovra
