#pragma once
// The echo service the self-test talks to through its own local proxy and tunnel server.

#include <cstddef>

#include "kovra/transport/base/unique_fd.hpp"

namespace kovra {

inline constexpr size_t ECHO_BUFFER_LEN = 4096;

// run_echo_server serves exactly two connections one after the other, echoing every chunk,
// then closes the listener.
void run_echo_server(UniqueFd listener);

}  // namespace kovra
