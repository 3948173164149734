#pragma once
// The speed test's pieces: the curl command line and the reading of curl's summary line.
// speed_test_worker (jobs.hpp) runs one with the other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::app {

inline constexpr const char* SPEED_TEST_UNREACHABLE = "FAIL: Speed test could not reach test server";
inline constexpr const char* SPEED_TEST_ZERO = "FAIL: Speed test returned 0 Mbps (check connection)";
// The slowest rate still reported as a result rather than as a failure.
inline constexpr double SPEED_TEST_MIN_MBPS = 0.05;

// speed_test_command is curl's argument list: a quiet IPv4 download of `url` over https only,
// into /dev/null, printing "{speed_download} {time_total} {http_code}", through the local proxy
// on `proxy_port` when one is given.
std::vector<std::string> speed_test_command(std::optional<uint16_t> proxy_port, std::string_view url);

// speed_test_text reads curl's summary (the rate in bytes per second, then the time in seconds;
// a missing or unreadable figure counts as 0) and returns the PASS line with the rate in Mbps and
// the time, or the FAIL line when the rate is not above SPEED_TEST_MIN_MBPS.
std::string speed_test_text(std::string_view curl_output);

}  // namespace kovra::app
