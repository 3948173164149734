#pragma once
// The speed test: the job, and its pieces, the curl command line and the reading of curl's
// summary line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_app.hpp"

namespace kovra::app {

// The slowest rate still reported as a result rather than as a failure.
inline constexpr double SPEED_TEST_MIN_MBPS = 0.05;

// speed_test_command is curl's argument list: a quiet IPv4 download of `url` over https only,
// into /dev/null, printing "{speed_download} {time_total} {http_code}", through the local proxy
// on `proxy_port` when one is given, with the user's curl configuration file left unread.
std::vector<std::string> speed_test_command(std::optional<uint16_t> proxy_port, std::string_view url);

// speed_test_worker is the job: downloads the speed-test body at `url` (through the local proxy
// when `proxy_port` is given), leaves one line with the rate or a FAIL, then clears `busy`.
void speed_test_worker(ResultMailbox result, BusyFlag busy, std::optional<uint16_t> proxy_port, std::string url);

// speed_test_text reads curl's summary (the rate in bytes per second, then the time in seconds;
// a missing or unreadable figure counts as 0) and returns the PASS line with the rate in Mbps and
// the time, or the FAIL line when the rate is not above SPEED_TEST_MIN_MBPS.
std::string speed_test_text(std::string_view curl_output);

}  // namespace kovra::app
