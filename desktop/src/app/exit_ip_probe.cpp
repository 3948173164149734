// The exit-address probe: one trace request through the new local proxy.

#include <chrono>
#include <string>
#include <thread>

#include "app/child_process.hpp"
#include "app/connection_workers.hpp"
#include "app/status_texts.hpp"
#include "kovra/text.hpp"

namespace kovra::app {
namespace {

// The proxy thread has only just started; a short pause lets it reach its accept loop.
constexpr std::chrono::milliseconds EXIT_PROBE_DELAY{250};

std::string_view rest_trimmed(std::string_view line, size_t prefix_len) {
  return trim_white_space(line.substr(prefix_len));
}

}  // namespace

void exit_ip_probe(ResultMailbox exit_ip, uint16_t port, std::string trace_url) {
  std::this_thread::sleep_for(EXIT_PROBE_DELAY);
  auto run = run_and_collect({"curl", "-q", "-fsSL", "--max-time", "7", "--proto", "=https", "--proto-redir", "=https",
                              "--proxy", "http://127.0.0.1:" + std::to_string(port), "--", trace_url},
                             StderrMode::Collect);
  std::string text = EXIT_IP_FALLBACK;
  if (run && run->exit.success() && is_valid_utf8(run->out)) {
    text = exit_address_text(run->out);
  }
  exit_ip.store(std::move(text));
}

std::string exit_address_text(std::string_view trace) {
  std::string ip;
  std::string loc;
  while (!trace.empty()) {
    size_t end = trace.find('\n');
    std::string_view line = trace.substr(0, end);
    trace = end == std::string_view::npos ? std::string_view() : trace.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() <= 2) {
      continue;
    }
    if (line.substr(0, 3) == "ip=") {
      ip = rest_trimmed(line, 3);
    } else if (line.substr(0, 4) == "loc=") {
      loc = rest_trimmed(line, 4);
    }
  }
  if (!ip.empty() && !loc.empty()) {
    return ip + " (" + loc + ")";
  }
  if (!ip.empty()) {
    return ip;
  }
  return EXIT_IP_FALLBACK;
}

}  // namespace kovra::app
