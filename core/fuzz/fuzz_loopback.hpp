#pragma once
// closed_loopback_address gives "127.0.0.1:P" for a port P that nothing listens on and that
// lies below the ephemeral range: a connect to an unbound ephemeral port can be given that same
// port as its source and connect to itself, so the "closed" peer would echo every byte back.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kovra/transport/base/net.hpp"

namespace kovra::fuzz {

inline std::string closed_loopback_address() {
  for (uint16_t port = 1; port < 1024; ++port) {
    if (bind_loopback(port)) {
      return "127.0.0.1:" + std::to_string(port);  // free, and released again here
    }
  }
  std::abort();
}

}  // namespace kovra::fuzz
