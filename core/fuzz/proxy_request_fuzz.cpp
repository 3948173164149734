// Fuzzes the local proxy's request parsing: CONNECT targets and HTTP request heads as the proxy
// hands them over (valid UTF-8, ending in an empty line). A CONNECT target that parses is
// written out again and must parse to the same host and port; a rewritten head must keep none
// of the hop-by-hop headers and end with the proxy's own Connection line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/tunnel/client/proxy_request.hpp"

namespace {

std::vector<std::string> seeds() {
  return {
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
      "CONNECT [2001:db8::1]:+8443 HTTP/1.1\r\n\r\n",
      "GET http://[::1]:8080/x HTTP/1.0\r\nProxy-Connection: keep-alive\r\nConnectionx: 1\r\n\r\n",
      "POST http://h/p?q HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nContent-Length: 0\r\n\r\n",
      "GET http://u:p@h/ HTTP/1.1\r\n\r\n",
  };
}

bool has_dropped_header(std::string_view head) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::string line(head.substr(pos + 2, head.find("\r\n", pos + 2) - (pos + 2)));
    for (char& c : line) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    if (line.rfind("proxy-connection:", 0) == 0 || line.rfind("proxy-authorization:", 0) == 0 ||
        (line.rfind("connection:", 0) == 0 && line != "connection: close")) {
      return true;
    }
    pos = head.find("\r\n", pos + 2);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("proxy_request", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kovra::as_text(std::span<const uint8_t>(data, size));

  if (auto target = kovra::parse_connect_target(input)) {
    const bool bracket = target->first.find(':') != std::string::npos;
    const std::string again =
        (bracket ? "[" + target->first + "]" : target->first) + ":" + std::to_string(target->second);
    auto reparsed = kovra::parse_connect_target(again);
    // A host with "]:" inside, one that opens with "[", or one with white space at its ends cannot
    // be written back unchanged.
    const bool writable = target->first.find("]:") == std::string::npos && target->first.front() != '[' &&
                          kovra::trim_white_space(target->first) == target->first;
    if (writable && (!reparsed || reparsed->first != target->first || reparsed->second != target->second)) {
      std::abort();
    }
  }

  if (!kovra::is_valid_utf8(input)) {
    return 0;
  }
  const std::string head = std::string(input) + "\r\n\r\n";
  if (auto request = kovra::parse_http_proxy_request(head)) {
    if (request->port == 0) {
      std::abort();
    }
    if (!request->is_connect) {
      const std::string_view tail = "Connection: close\r\n\r\n";
      const std::string& out = request->forward_head;
      if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0 ||
          has_dropped_header(std::string_view(out).substr(0, out.size() - tail.size()))) {
        std::abort();
      }
    }
  }
  return 0;
}
