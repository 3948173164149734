// The three downloads against a user's ~/.curlrc that turns certificate checks off: curl must
// not read it, so a server whose certificate nobody trusts is refused by every one of them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/connection_workers.hpp"
#include "app/directory.hpp"
#include "app/speed_test.hpp"
#include "https_server.hpp"
#include "loopback_tunnel.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

TEST(CurlConfig, TheUsersCurlrcCannotTurnOffCertificateChecks) {
  kovra::test::TempHome home;
  unsetenv("CURL_HOME");
  unsetenv("XDG_CONFIG_HOME");
  kovra::test::write_file(home.path() / ".curlrc", "insecure\n");

  test::HttpsServer server;
  server.put("servers.json", R"({"servers":[{"id":"a","country":"Nowhere"}]})");
  server.put("trace", "ip=203.0.113.5\nloc=NL\n");
  server.put("down.bin", std::string(200'000, 'k'));
  const uint16_t port = server.start();
  ASSERT_NE(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string trusted_bundle = std::getenv("CURL_CA_BUNDLE");
  test::LoopbackTunnel tunnel;

  const struct {
    const char* name;
    bool trusted;
  } kCases[] = {
      {"the certificate is trusted: every download works", true},
      {"nobody trusts the certificate: the curlrc must not let it through", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.trusted) {
      setenv("CURL_CA_BUNDLE", trusted_bundle.c_str(), 1);
    } else {
      unsetenv("CURL_CA_BUNDLE");
    }

    ServerList list;
    EXPECT_EQ(refresh_directory(base + "/servers.json", list, [](const IpAddress&) { return true; }), c.trusted);

    ResultMailbox speed;
    BusyFlag busy;
    ASSERT_TRUE(busy.try_start());
    speed_test_worker(speed, busy, std::nullopt, base + "/down.bin");
    const std::string speed_text = speed.take().value_or("");
    EXPECT_EQ(speed_text.rfind("Speed Test PASS: ", 0) == 0, c.trusted) << speed_text;

    ResultMailbox exit_ip;
    exit_ip_probe(exit_ip, tunnel.proxy_port(), base + "/trace");
    EXPECT_EQ(exit_ip.take().value_or(""), c.trusted ? "203.0.113.5 (NL)" : EXIT_IP_FALLBACK);
  }
}

}  // namespace
}  // namespace kovra::app
