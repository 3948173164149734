/*
 * Turns a CryptoError into one line of English chosen by its kind; the number in value is appended
 * for an unsupported version and an oversized frame and ignored for the other kinds.
 */
#include "kovra/crypto/crypto_error.hpp"

namespace kovra {

std::string CryptoError::display_text() const {
  switch (kind) {
    case CryptoErrorKind::UnsupportedVersion:
      return "unsupported protocol version: " + std::to_string(value);
    case CryptoErrorKind::InvalidPublicKey:
      return "invalid ML-KEM or X25519 public key";
    case CryptoErrorKind::NonContributory:
      return "non-contributory X25519 shared secret";
    case CryptoErrorKind::AuthenticationFailed:
      return "handshake authentication failed";
    case CryptoErrorKind::ReplayedClientHello:
      return "replayed ClientHello rejected";
    case CryptoErrorKind::TimestampSkew:
      return "ClientHello timestamp outside allowed skew window";
    case CryptoErrorKind::MlKemFailure:
      return "ML-KEM-768 operation failed";
    case CryptoErrorKind::AeadFailure:
      return "AEAD authentication or decryption failed";
    case CryptoErrorKind::FrameTooLarge:
      return "frame exceeds max plaintext size: " + std::to_string(value);
    case CryptoErrorKind::NonceExhausted:
      return "AEAD nonce counter exhausted; rekey required";
    case CryptoErrorKind::InvalidHexKey:
      return "invalid 32-byte hex key";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // without a text. This line catches a kind that matches no case.
  return "unknown crypto error";
}

}  // namespace kovra
