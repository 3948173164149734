/*
 * Pins the exact text display_text gives for tunnel errors, from crypto and framing failures to
 * remote messages and I/O errors. A single loop compares each error with its whole text, so a
 * changed word, prefix or number fails.
 */
#include <gtest/gtest.h>

#include "kovra/transport/tunnel_error.hpp"

namespace kovra {
namespace {

// An error that wraps another puts its own prefix before the inner text: unsupported_version(3)
// becomes "crypto error: " followed by "unsupported protocol version: 3". Values such as 16382 are
// printed in decimal at the end. The frame type, record header and target errors stand without a
// prefix.
TEST(ErrorTexts, DisplayExactly) {
  const struct {
    TunnelError error;
    const char* text;
  } kCases[] = {
      {TunnelError::crypto(CryptoError::unsupported_version(3)), "crypto error: unsupported protocol version: 3"},
      {TunnelError::crypto(CryptoError::frame_too_large(16382)),
       "crypto error: frame exceeds max plaintext size: 16382"},
      {TunnelError::crypto({CryptoErrorKind::NonceExhausted}),
       "crypto error: AEAD nonce counter exhausted; rekey required"},
      {TunnelError::crypto({CryptoErrorKind::InvalidPublicKey}), "crypto error: invalid ML-KEM or X25519 public key"},
      {TunnelError::crypto({CryptoErrorKind::NonContributory}), "crypto error: non-contributory X25519 shared secret"},
      {TunnelError::crypto({CryptoErrorKind::AuthenticationFailed}), "crypto error: handshake authentication failed"},
      {TunnelError::crypto({CryptoErrorKind::ReplayedClientHello}), "crypto error: replayed ClientHello rejected"},
      {TunnelError::crypto({CryptoErrorKind::TimestampSkew}),
       "crypto error: ClientHello timestamp outside allowed skew window"},
      {TunnelError::crypto({CryptoErrorKind::MlKemFailure}), "crypto error: ML-KEM-768 operation failed"},
      {TunnelError::crypto({CryptoErrorKind::AeadFailure}), "crypto error: AEAD authentication or decryption failed"},
      {TunnelError::crypto({CryptoErrorKind::InvalidHexKey}), "crypto error: invalid 32-byte hex key"},
      {TunnelError::unknown_frame_type(12), "unknown frame type: 12"},
      {TunnelError::invalid_record_header(), "invalid TLS-framed record header"},
      {TunnelError::invalid_target(), "invalid target host/port"},
      {TunnelError::remote("cannot reach Kovra server"), "remote error: cannot reach Kovra server"},
      {TunnelError::io(IoError::unexpected_eof()), "I/O error: failed to fill whole buffer"},
      {TunnelError::io(IoError::write_zero()), "I/O error: failed to write whole buffer"},
  };
  // No trace is set: a failure prints the expected text, which differs in each row and so names
  // it.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.error.display_text(), c.text);
  }
}

}  // namespace
}  // namespace kovra
