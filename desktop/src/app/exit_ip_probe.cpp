// The exit-address probe: one trace request through the new local proxy.

#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "app/child_process.hpp"
#include "app/connection_workers.hpp"
#include "app/status_texts.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/tunnel/client/proxy_request.hpp"
#include "kovra/tunnel/client/tunnel_client.hpp"
#include "kovra/tunnel/frame_payloads.hpp"

namespace kovra::app {
namespace {

// The proxy thread has only just started; a short pause lets it reach its accept loop.
constexpr std::chrono::milliseconds EXIT_PROBE_DELAY{250};

std::string_view rest_trimmed(std::string_view line, size_t prefix_len) {
  return trim_white_space(line.substr(prefix_len));
}

constexpr uint16_t HTTPS_PORT = 443;

// url_host reads the host and port of "https://host[:port][/...]"; nothing for anything else.
std::optional<Authority> url_host(std::string_view url) {
  constexpr std::string_view SCHEME = "https://";
  url = trim_white_space(url);
  if (url.substr(0, SCHEME.size()) != SCHEME) {
    return std::nullopt;
  }
  std::string_view authority = url.substr(SCHEME.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<Authority> out = parse_authority(authority, HTTPS_PORT);
  if (!out || out->host.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> tunnel_failure(const ProxyTarget& tunnel, std::string_view url) {
  std::optional<Authority> target = url_host(url);
  if (!target) {
    return std::nullopt;
  }
  auto session =
      open_tunnel(tunnel.server, tunnel.server_public_key, tunnel.psk.bytes(), as_bytes(target->host), target->port);
  if (session) {
    return std::nullopt;
  }
  const TunnelError& error = session.error();
  if (error.kind() != TunnelError::Kind::Remote) {
    return error.display_text();
  }
  // The server answered and refused only the trace's destination: the tunnel itself works.
  for (std::string_view refusal : {ERROR_DNS_FAILED, ERROR_EGRESS_PROHIBITED, ERROR_UPSTREAM_FAILED}) {
    if (error.remote_text() == refusal) {
      return std::nullopt;
    }
  }
  return error.remote_text();
}

void exit_ip_probe(ResultMailbox exit_ip, uint16_t port, std::string trace_url, std::optional<ProxyTarget> tunnel) {
  std::this_thread::sleep_for(EXIT_PROBE_DELAY);
  auto run = run_and_collect({"curl", "-q", "-fsSL", "--max-time", "7", "--proto", "=https", "--proto-redir", "=https",
                              "--proxy", "http://127.0.0.1:" + std::to_string(port), "--", trace_url},
                             StderrMode::Collect);
  std::string text = EXIT_IP_FALLBACK;
  if (run && run->exit.success() && is_valid_utf8(run->out)) {
    text = exit_address_text(run->out);
  } else if (tunnel) {
    // No server was contacted while connecting; a trace that could not be fetched is the first
    // sign that the key's server may not be there at all.
    text = tunnel_failure(*tunnel, trace_url).value_or(EXIT_IP_FALLBACK);
  }
  if (tunnel) {
    wipe_string(tunnel->server);
    wipe(tunnel->server_public_key);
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
