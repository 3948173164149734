#include "kovra/tunnel/echo_server.hpp"

#include <array>
#include <span>

#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"

namespace kovra {

void run_echo_server(UniqueFd listener) {
  for (int turn = 0; turn < 2; ++turn) {
    auto accepted = accept_connection(listener.get());
    if (!accepted) {
      continue;
    }
    std::array<uint8_t, ECHO_BUFFER_LEN> buffer{};
    for (;;) {
      auto n = recv_some(accepted->fd.get(), buffer);
      if (!n || *n == 0) {
        break;
      }
      if (!write_all(accepted->fd.get(), std::span<const uint8_t>(buffer.data(), *n))) {
        break;
      }
    }
  }
}

}  // namespace kovra
