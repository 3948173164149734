/*
 * Times one download with curl and turns the outcome into a single status line. The worker builds
 * the argument list, waits for the child process and hands its captured output to the reader,
 * which takes the first two figures and either formats them or falls back to a fixed FAIL line.
 * The finished line reaches the rest of the app through the mailbox.
 */
#include "app/speed_test.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include "app/busy_guard.hpp"
#include "app/child_process.hpp"
#include "app/status_texts.hpp"
#include "kovra/transport/base/text.hpp"

namespace kovra::app {
namespace {

// first_tokens returns up to `count` runs of non-White_Space characters from valid UTF-8 text.
std::vector<std::string_view> first_tokens(std::string_view text, size_t count) {
  std::vector<std::string_view> tokens;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size() && tokens.size() < count) {
    auto lead = static_cast<uint8_t>(text[i]);
    size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // The mask drops the length marker of the lead byte: bytes e3 80 80 give len 3, mask 0x0f and
    // finally U+3000, which counts as a space.
    char32_t c = len == 1 ? lead : static_cast<char32_t>(lead & (0x7f >> len));
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
      c = (c << 6) | static_cast<char32_t>(static_cast<uint8_t>(text[i + k]) & 0x3f);
    }
    bool space = is_white_space(c);
    if (space && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A token that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos && tokens.size() < count) {
    tokens.push_back(text.substr(start));
  }
  return tokens;
}

// parse_figure reads a decimal floating-point token (an optional sign, "inf" and "nan" included);
// anything else is 0. from_chars ignores the locale, so a comma never becomes the decimal point.
double parse_figure(std::string_view token) {
  // from_chars takes a minus but no plus, so the plus is dropped here; "+-5" must not then pass as
  // -5.
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    if (!token.empty() && token.front() == '-') {
      return 0.0;
    }
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Trailing characters or an out-of-range figure make the whole token 0.
  if (ec != std::errc() || end != token.data() + token.size()) {
    return 0.0;
  }
  return value;
}

}  // namespace

std::string speed_test_passed_status(double mbps, double seconds) {
  // Absurd figures print in full, so size the line first.
  const char* format = "Speed Test PASS: %.1f Mbps down (5 MB in %.2fs)";
  int len = std::snprintf(nullptr, 0, format, mbps, seconds);
  // The extra byte holds the terminator snprintf writes; pop_back removes it again.
  std::string line(static_cast<size_t>(len) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, mbps, seconds);
  line.pop_back();
  return line;
}

std::vector<std::string> speed_test_command(std::optional<uint16_t> proxy_port, std::string_view url) {
  // curl prints the rate in bytes per second, the time in seconds and the HTTP status.
  std::vector<std::string> argv = {"curl", "-q",      "-4",     "-sS",           "--max-time",
                                   "15",   "--proto", "=https", "--proto-redir", "=https"};
  argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{speed_download} %{time_total} %{http_code}"});
  if (proxy_port) {
    argv.push_back("--proxy");
    argv.push_back("http://127.0.0.1:" + std::to_string(*proxy_port));
  }
  // Ends the options, so a url with a leading dash is not read as one.
  argv.push_back("--");
  argv.push_back(std::string(url));
  return argv;
}

std::string speed_test_text(std::string_view curl_output) {
  std::string text = decode_utf8_lossy(curl_output);
  // The tokens are views into `text`, which must outlive them.
  std::vector<std::string_view> tokens = first_tokens(text, 2);
  double speed = tokens.size() > 0 ? parse_figure(tokens[0]) : 0.0;
  double seconds = tokens.size() > 1 ? parse_figure(tokens[1]) : 0.0;
  double mbps = speed * 8.0 / 1'000'000.0;
  // Written as a negation so that NaN fails too. 1250000 bytes per second gives 10 Mbps and
  // passes; 6250 gives exactly 0.05 and fails.
  if (!(mbps > SPEED_TEST_MIN_MBPS)) {
    return SPEED_TEST_ZERO;
  }
  return speed_test_passed_status(mbps, seconds);
}

void speed_test_worker(ResultMailbox result, BusyFlag busy, std::optional<uint16_t> proxy_port, std::string url) {
  // Held until return, so `busy` clears on either path, after the result is stored.
  BusyGuard guard(busy);
  auto run = run_and_collect(speed_test_command(proxy_port, url), StderrMode::Collect);
  if (!run || !run.value().exit.success()) {
    result.store(SPEED_TEST_UNREACHABLE);
    return;
  }
  result.store(speed_test_text(run.value().out));
}

}  // namespace kovra::app
