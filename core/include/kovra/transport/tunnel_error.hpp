#pragma once
// TunnelError: why a tunnel operation failed. Callers of the relay and the proxy treat every kind
// alike (the stream ends); tunnel opening and the self-test show display_text().

#include <cstdint>
#include <string>
#include <utility>

#include "kovra/crypto/crypto_error.hpp"
#include "kovra/transport/base/io_error.hpp"
#include "kovra/transport/base/result.hpp"

namespace kovra {

class TunnelError {
 public:
  enum class Kind : uint8_t { Io, Crypto, InvalidRecordHeader, UnknownFrameType, InvalidTarget, Remote };

  static TunnelError io(IoError e) {
    TunnelError t(Kind::Io);
    t.io_ = std::move(e);
    return t;
  }
  static TunnelError crypto(CryptoError e) {
    TunnelError t(Kind::Crypto);
    t.crypto_ = e;
    return t;
  }
  static TunnelError invalid_record_header() { return TunnelError(Kind::InvalidRecordHeader); }
  static TunnelError unknown_frame_type(uint8_t type) {
    TunnelError t(Kind::UnknownFrameType);
    t.frame_type_ = type;
    return t;
  }
  static TunnelError invalid_target() { return TunnelError(Kind::InvalidTarget); }
  static TunnelError remote(std::string text) {
    TunnelError t(Kind::Remote);
    t.text_ = std::move(text);
    return t;
  }

  TunnelError(IoError e) : TunnelError(io(std::move(e))) {}
  TunnelError(CryptoError e) : TunnelError(crypto(e)) {}

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  const CryptoError& crypto_error() const { return crypto_; }
  uint8_t frame_type() const { return frame_type_; }
  const std::string& remote_text() const { return text_; }

  // display_text is the exact user-facing text of the error.
  std::string display_text() const;

 private:
  explicit TunnelError(Kind kind) : kind_(kind) {}
  Kind kind_;
  IoError io_;
  CryptoError crypto_{CryptoErrorKind::AeadFailure};
  uint8_t frame_type_ = 0;
  std::string text_;
};

template <class T>
using TunnelResult = Result<T, TunnelError>;
using TunnelStatus = Status<TunnelError>;

}  // namespace kovra
