#pragma once
// The bodies of the background jobs. Each runs on its own detached thread with only the shared
// handles it reports through; its starter has already set the busy flag, and the job clears it
// when it ends, however it ends.

#include <cstdint>
#include <optional>
#include <string>

#include "app/client_app.hpp"

namespace kovra::app {

// directory_worker downloads the directory at `url` and replaces `list` when it read at least
// one server; otherwise the list stays as it was.
void directory_worker(std::string url, ServerList list, BusyFlag busy);

// self_test_worker runs the whole protocol over loopback and leaves one PASS or FAIL line.
void self_test_worker(ResultMailbox result, BusyFlag busy);

// speed_test_worker downloads the speed-test body at `url` (through the local proxy when
// `proxy_port` is given) and leaves one line with the rate or a FAIL.
void speed_test_worker(ResultMailbox result, BusyFlag busy, std::optional<uint16_t> proxy_port,
                       std::string url);

}  // namespace kovra::app
