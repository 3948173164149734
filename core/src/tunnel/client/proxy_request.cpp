#include "kovra/tunnel/client/proxy_request.hpp"

#include <vector>

#include "kovra/transport/base/text.hpp"

namespace kovra {
namespace {

std::optional<uint16_t> parse_nonzero_port(std::string_view text) {
  auto port = parse_port(text);
  if (!port || *port == 0) {
    return std::nullopt;
  }
  return port;
}

// split_lines cuts the head at every CR LF.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t end = head.find("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back(head);
      return lines;
    }
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + 2);
  }
}

// white_space_len_at is the length of the White_Space character at `pos` of valid UTF-8 text,
// or 0 when another character starts there.
size_t white_space_len_at(std::string_view text, size_t pos) {
  const auto lead = static_cast<uint8_t>(text[pos]);
  size_t len = 1;
  char32_t c = lead;
  if (lead >= 0xF0) {
    len = 4;
    c = lead & 0x07;
  } else if (lead >= 0xE0) {
    len = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xC0) {
    len = 2;
    c = lead & 0x1F;
  }
  if (len > text.size() - pos) {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<uint8_t>(text[pos + i]) & 0x3F);
  }
  return is_white_space(c) ? len : 0;
}

// split_white_space gives the non-empty pieces of `line` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t ws_len = white_space_len_at(line, pos);
    if (ws_len > 0) {
      pos += ws_len;
      continue;
    }
    const size_t start = pos;
    while (pos < line.size() && white_space_len_at(line, pos) == 0) {
      ++pos;
    }
    tokens.push_back(line.substr(start, pos - start));
  }
  return tokens;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lower_prefix[i]) {
      return false;
    }
  }
  return true;
}

// Hop-by-hop headers that describe the connection to the proxy, not the request.
bool is_dropped_header(std::string_view line) {
  return starts_with_ignoring_case(line, "proxy-connection:") ||
         starts_with_ignoring_case(line, "proxy-authorization:") || starts_with_ignoring_case(line, "connection:");
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view authority, uint16_t default_port) {
  Authority out;
  out.port = default_port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) {
      return out;
    }
    if (rest.front() != ':') {
      return std::nullopt;
    }
    auto port = parse_nonzero_port(rest.substr(1));
    if (!port) {
      return std::nullopt;
    }
    out.port = *port;
    return out;
  }
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  auto port = parse_nonzero_port(authority.substr(colon + 1));
  if (!port) {
    return std::nullopt;
  }
  out.host = std::string(authority.substr(0, colon));
  out.port = *port;
  return out;
}

std::optional<std::pair<std::string, uint16_t>> parse_connect_target(std::string_view text) {
  text = trim_white_space(text);
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t split = text.find("]:");
    if (split == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(1, split - 1);
    port_text = text.substr(split + 2);
  } else {
    const size_t split = text.rfind(':');
    if (split == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, split);
    port_text = text.substr(split + 1);
  }
  auto port = parse_nonzero_port(port_text);
  if (host.empty() || !port) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), *port);
}

std::optional<HttpProxyRequest> parse_http_proxy_request(std::string_view head) {
  const std::vector<std::string_view> lines = split_lines(head);
  const std::vector<std::string_view> request_line = split_white_space(lines.front());
  const std::string_view method = request_line.size() > 0 ? request_line[0] : std::string_view();
  const std::string_view target = request_line.size() > 1 ? request_line[1] : std::string_view();
  const std::string_view version = request_line.size() > 2 ? request_line[2] : std::string_view("HTTP/1.1");

  HttpProxyRequest out;
  if (method == "CONNECT") {
    auto parsed = parse_connect_target(target);
    if (!parsed) {
      return std::nullopt;
    }
    out.is_connect = true;
    out.host = std::move(parsed->first);
    out.port = parsed->second;
    return out;
  }

  constexpr std::string_view scheme = "http://";
  if (target.substr(0, scheme.size()) != scheme) {
    return std::nullopt;
  }
  const std::string_view rest = target.substr(scheme.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = parse_authority(authority, HTTP_DEFAULT_PORT);
  if (!parsed) {
    return std::nullopt;
  }
  out.host = std::move(parsed->host);
  out.port = parsed->port;

  std::string& h = out.forward_head;
  h.reserve(head.size() + 32);
  h.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    if (!is_dropped_header(lines[i])) {
      h.append(lines[i]).append("\r\n");
    }
  }
  h.append("Connection: close\r\n\r\n");
  return out;
}

}  // namespace kovra
