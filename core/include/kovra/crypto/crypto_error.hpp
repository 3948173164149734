#pragma once
// CryptoError: the protocol and cryptography failures of the tunnel core.

#include <cstdint>
#include <string>

namespace kovra {

enum class CryptoErrorKind : uint8_t {
  UnsupportedVersion,  // carries the version byte
  InvalidPublicKey,
  NonContributory,
  AuthenticationFailed,
  ReplayedClientHello,
  TimestampSkew,
  MlKemFailure,
  AeadFailure,
  FrameTooLarge,  // carries a size
  NonceExhausted,
  InvalidHexKey,
};

struct CryptoError {
  CryptoErrorKind kind;
  uint64_t value = 0;  // the version byte or the size, for the two kinds that carry one

  static CryptoError unsupported_version(uint8_t version) {
    return CryptoError{CryptoErrorKind::UnsupportedVersion, version};
  }
  static CryptoError frame_too_large(uint64_t size) { return CryptoError{CryptoErrorKind::FrameTooLarge, size}; }

  // display_text is the exact user-facing text of the error.
  std::string display_text() const;

  friend bool operator==(const CryptoError& a, const CryptoError& b) { return a.kind == b.kind && a.value == b.value; }
};

}  // namespace kovra
