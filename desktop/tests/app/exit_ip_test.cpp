// The exit-address text read from a trace document, and the probe's fallbacks.

#include <gtest/gtest.h>

#include "app/connection_workers.hpp"

namespace kovra::app {
namespace {

TEST(ExitAddressText, Cases) {
  const struct {
    std::string trace;
    std::string text;
  } kCases[] = {
      {"fl=1\nh=www.example\nip=203.0.113.7\nts=1\nloc=NL\ncolo=AMS\n", "203.0.113.7 (NL)"},
      {"ip=203.0.113.7\r\nloc=DE\r\n", "203.0.113.7 (DE)"},
      {"ip=2001:db8::1\n", "2001:db8::1"},
      {"ip=  198.51.100.2 \nloc= \n", "198.51.100.2"},
      {"loc=NL\n", "Proxy tunnel active"},
      {"", "Proxy tunnel active"},
      {"<html>blocked</html>", "Proxy tunnel active"},
      // The last line of each kind wins, also an empty one.
      {"ip=192.0.2.1\nloc=FR\nip=192.0.2.2\nloc=BE\n", "192.0.2.2 (BE)"},
      {"ip=192.0.2.1\nloc=FR\nip=\n", "Proxy tunnel active"},
      {"ip=192.0.2.1\nloc=FR\nloc=  \n", "192.0.2.1"},
      {"ip=192.0.2.9", "192.0.2.9"},
      {"xip=192.0.2.1\nloc=NL\n", "Proxy tunnel active"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(exit_address_text(c.trace), c.text);
  }
}

TEST(ExitIpProbe, FallsBackWhenTheTraceCannotBeRead) {
  // Nothing listens on the proxy port, so curl fails.
  ResultMailbox unreachable;
  exit_ip_probe(unreachable, 1, "https://127.0.0.1:1/cdn-cgi/trace");
  EXPECT_EQ(unreachable.peek().value_or(""), "Proxy tunnel active");

  // No curl on the search path at all.
  std::string saved = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  ResultMailbox no_curl;
  exit_ip_probe(no_curl, 1, "https://127.0.0.1:1/cdn-cgi/trace");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(no_curl.peek().value_or(""), "Proxy tunnel active");
}

}  // namespace
}  // namespace kovra::app
