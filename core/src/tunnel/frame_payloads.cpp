#include "kovra/tunnel/frame_payloads.hpp"

#include "kovra/transport/base/text.hpp"

namespace kovra {

std::vector<uint8_t> encode_connect_payload(uint16_t port, std::span<const uint8_t> host) {
  std::vector<uint8_t> out(CONNECT_PORT_LEN + host.size());
  ByteWriter w(out);
  w.write_u16_be(port);
  w.write_bytes(host);
  return out;
}

TunnelResult<ConnectTarget> parse_connect_payload(std::span<const uint8_t> payload) {
  if (payload.size() < CONNECT_PAYLOAD_MIN_LEN || payload.size() > CONNECT_PAYLOAD_MAX_LEN) {
    return Err{TunnelError::invalid_target()};
  }
  ByteReader r(payload);
  uint16_t port = 0;
  if (!r.read_u16_be(port) || port == 0) {
    return Err{TunnelError::invalid_target()};
  }
  const std::span<const uint8_t> host = r.rest();
  if (!is_valid_utf8(as_text(host))) {
    return Err{TunnelError::invalid_target()};
  }
  return ConnectTarget{std::string(as_text(host)), port};
}

std::string error_text(std::span<const uint8_t> payload) { return decode_utf8_lossy(payload); }

}  // namespace kovra
