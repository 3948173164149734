#include "kovra/transport/tunnel_error.hpp"

namespace kovra {

std::string TunnelError::display_text() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + io_.display_text();
    case Kind::Crypto:
      return "crypto error: " + crypto_.display_text();
    case Kind::InvalidRecordHeader:
      return "invalid TLS-framed record header";
    case Kind::UnknownFrameType:
      return "unknown frame type: " + std::to_string(frame_type_);
    case Kind::InvalidTarget:
      return "invalid target host/port";
    case Kind::Remote:
      return "remote error: " + text_;
  }
  return "unknown tunnel error";
}

}  // namespace kovra
