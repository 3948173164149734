// Placeholder bodies so the program links until the directory, self-test and speed-test jobs
// are written. Each keeps the one promise its caller relies on: the busy flag is cleared.

#include "app/jobs.hpp"

namespace kovra::app {

// FIXME: download and parse the directory; until then the built-in list stays.
void directory_worker(std::string /*url*/, ServerList /*list*/, BusyFlag busy) { busy.clear(); }

// FIXME: run the loopback self-test.
void self_test_worker(ResultMailbox /*result*/, BusyFlag busy) { busy.clear(); }

// FIXME: run the speed test.
void speed_test_worker(ResultMailbox /*result*/, BusyFlag busy, std::optional<uint16_t> /*proxy_port*/,
                       std::string /*url*/) {
  busy.clear();
}

}  // namespace kovra::app
