#pragma once
// What the record and session tests share: two fixed keys and the rekey chain b3sum derived from
// the first, payload bytes, every frame type, raw writes of sealed records, and OpenSSL's
// ChaCha20-Poly1305 as the outside oracle for record bodies. The oracle seals and opens the way
// a conforming peer does (nonce = epoch LE + counter LE, AAD = 0x02 + header + nonce), without
// the code under test. Core tests only: they link OpenSSL's libcrypto and report through
// GoogleTest.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/record.hpp"

namespace kovra::test {

inline std::array<uint8_t, 32> key_from(uint8_t first) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(first + i);
  }
  return key;
}

inline const std::array<uint8_t, 32> KEY_A = key_from(0);   // 00 01 .. 1f
inline const std::array<uint8_t, 32> KEY_B = key_from(32);  // 20 21 .. 3f

// b3sum --derive-key "KOVRA-v2-symmetric-rekey" over KEY_A, then over that result.
inline const std::string EPOCH1_KEY_HEX = "9705c4b41973e82118911c22c9dc31fa644a720ae2a87fdf67481e08d0afee55";
inline const std::string EPOCH2_KEY_HEX = "d14a29ab36cac1fd98242701baa2a1c867cbfdf5d91de56026aab9432cb5aae3";

inline std::array<uint8_t, 32> key_from_hex(const std::string& text) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

inline std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return v;
}

inline constexpr FrameType ALL_TYPES[] = {FrameType::Connect,   FrameType::ConnectOk, FrameType::Error,
                                          FrameType::Data,      FrameType::Close,     FrameType::Ping,
                                          FrameType::Pong,      FrameType::TunAttach, FrameType::TunConfig,
                                          FrameType::TunPacket, FrameType::Rekey};

inline void write_raw(int fd, std::span<const uint8_t> bytes) { ASSERT_TRUE(write_all(fd, bytes).ok()); }

inline void write_sealed(int fd, const SealedRecord& record) {
  write_raw(fd, record.header);
  write_raw(fd, record.body);
}

namespace detail {

inline std::array<uint8_t, 12> nonce_of(uint32_t epoch, uint64_t counter) {
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data(), &epoch, 4);  // the test hosts are little-endian
  std::memcpy(n.data() + 4, &counter, 8);
  return n;
}

inline std::array<uint8_t, 18> aad_of(std::span<const uint8_t> header, std::span<const uint8_t, 12> nonce) {
  std::array<uint8_t, 18> aad{0x02};
  std::memcpy(aad.data() + 1, header.data(), 5);
  std::memcpy(aad.data() + 6, nonce.data(), 12);
  return aad;
}

}  // namespace detail

// oracle_seal seals `inner` the way a conforming peer would, without the code under test.
inline std::vector<uint8_t> oracle_seal(std::span<const uint8_t, 32> key, uint32_t epoch, uint64_t counter,
                                        std::span<const uint8_t> header, std::span<const uint8_t> inner) {
  auto nonce = detail::nonce_of(epoch, counter);
  auto aad = detail::aad_of(header, nonce);
  std::vector<uint8_t> body(inner.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  if (!inner.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, body.data(), &len, inner.data(), static_cast<int>(inner.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, body.data() + inner.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, body.data() + inner.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return body;
}

// oracle_open puts the inner plaintext into `inner` and returns true, or returns false when the
// body is shorter than a tag or the tag does not verify.
inline bool oracle_open(std::span<const uint8_t, 32> key, uint32_t epoch, uint64_t counter,
                        std::span<const uint8_t> header, std::span<const uint8_t> body, std::vector<uint8_t>& inner) {
  if (body.size() < 16) {
    return false;
  }
  auto nonce = detail::nonce_of(epoch, counter);
  auto aad = detail::aad_of(header, nonce);
  size_t n = body.size() - 16;
  inner.assign(n, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (n == 0 || EVP_DecryptUpdate(ctx, inner.data(), &len, body.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(body.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, inner.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace kovra::test
