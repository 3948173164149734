#include "app/speed_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https_server.hpp"
#include "loopback_tunnel.hpp"

namespace kovra::app {
namespace {

// The order matters, since the tests compare whole vectors: curl honours -q, which skips the
// user's own curl configuration, only as the first argument.
std::vector<std::string> base_args() {
  std::vector<std::string> args = {"curl", "-q", "-4", "-sS", "--max-time", "15", "--proto", "=https", "--proto-redir"};
  // The first item is the value of --proto-redir, so a redirect cannot leave HTTPS either. The -w
  // figures come out in the order that the SpeedTestText inputs use: bytes per second, seconds,
  // status.
  args.insert(args.end(), {"=https", "-o", "/dev/null", "-w", "%{speed_download} %{time_total} %{http_code}"});
  return args;
}

TEST(SpeedTestCommand, ProxyOnlyWhenAPortIsGiven) {
  std::vector<std::string> direct = base_args();
  direct.insert(direct.end(), {"--", "https://example.test/__down?bytes=5000000"});
  EXPECT_EQ(speed_test_command(std::nullopt, "https://example.test/__down?bytes=5000000"), direct);

  std::vector<std::string> proxied = base_args();
  // The proxy pair has to stand before "--", because curl takes whatever follows that mark as a
  // URL.
  proxied.insert(proxied.end(), {"--proxy", "http://127.0.0.1:1080", "--", "https://example.test/x"});
  EXPECT_EQ(speed_test_command(uint16_t{1080}, "https://example.test/x"), proxied);
}

TEST(SpeedTestText, Cases) {
  // The rate is in bytes per second: 1250000 * 8 / 1000000 gives 10.0 Mbps. At the lower edge 6250
  // gives exactly 0.05 and fails, while 6251 gives 0.050008 and prints as 0.1.
  const struct {
    std::string output;
    std::string text;
  } kCases[] = {
      {"1250000 4 200", "Speed Test PASS: 10.0 Mbps down (5 MB in 4.00s)"},
      {"1250000.000 4.000000 200", "Speed Test PASS: 10.0 Mbps down (5 MB in 4.00s)"},
      {"6250 800 200", SPEED_TEST_ZERO},  // 0.05 Mbps exactly is not enough
      {"6251 799.9 200", "Speed Test PASS: 0.1 Mbps down (5 MB in 799.90s)"},
      {"0 15.001 000", SPEED_TEST_ZERO},
      {"", SPEED_TEST_ZERO},
      {"fast 2 200", SPEED_TEST_ZERO},
      {"-1250000 4 200", SPEED_TEST_ZERO},
      {"nan 4 200", SPEED_TEST_ZERO},
      {"1,250,000 4 200", SPEED_TEST_ZERO},
      {"0x1p20 4 200", SPEED_TEST_ZERO},
      // A missing or unreadable time counts as 0; the rate alone decides.
      {"2500000", "Speed Test PASS: 20.0 Mbps down (5 MB in 0.00s)"},
      {"2500000 soon", "Speed Test PASS: 20.0 Mbps down (5 MB in 0.00s)"},
      {"+2.5e6\t\n 1.005 200", "Speed Test PASS: 20.0 Mbps down (5 MB in 1.00s)"},
      {"\u00a02500000\u20032 200", "Speed Test PASS: 20.0 Mbps down (5 MB in 2.00s)"},
      {"2500000\xff 2 200", SPEED_TEST_ZERO},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(speed_test_text(c.output), c.text);
  }
}

TEST(SpeedTestText, HugeFiguresPrintInFull) {
  std::string got = speed_test_text("1e300 1 200");
  // 8e294 has 295 digits before the point; nothing may be cut off.
  const std::string head = "Speed Test PASS: 8";
  // The head already holds the leading 8 of 8e294, so 294 digits remain between head and tail.
  // Their values are left unchecked, as a double this large is not an exact power of ten.
  const std::string tail = ".0 Mbps down (5 MB in 1.00s)";
  EXPECT_EQ(got.rfind(head, 0), 0u);
  EXPECT_EQ(got.size(), head.size() + 294 + tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

class SpeedTestJob : public ::testing::Test {
 protected:
  std::optional<std::string> run(std::optional<uint16_t> proxy_port, const std::string& url) {
    // The worker expects a flag that its caller has already taken, and must have cleared it by the
    // time it returns.
    EXPECT_TRUE(busy_.try_start());
    speed_test_worker(mailbox_, busy_, proxy_port, url);
    EXPECT_FALSE(busy_.is_set());
    std::optional<std::string> text = mailbox_.take();
    // A second take finds nothing, which shows that the worker posted no more than one result.
    EXPECT_FALSE(mailbox_.take().has_value());
    return text;
  }

  ResultMailbox mailbox_;
  BusyFlag busy_;
};

TEST_F(SpeedTestJob, DownloadsTheBody) {
  test::HttpsServer server;
  server.put("down.bin", std::string(5'000'000, 'k'));
  uint16_t port = server.start();
  ASSERT_NE(port, 0);
  std::optional<std::string> text = run(std::nullopt, "https://127.0.0.1:" + std::to_string(port) + "/down.bin");
  ASSERT_TRUE(text.has_value());
  // Rate and time differ from run to run, so only the fixed words around them are compared.
  EXPECT_EQ(text->rfind("Speed Test PASS: ", 0), 0u) << *text;
  EXPECT_NE(text->find(" Mbps down (5 MB in "), std::string::npos) << *text;
}

TEST_F(SpeedTestJob, UnreachableServerFails) {
  test::HttpsServer server;
  uint16_t port = server.start();
  ASSERT_NE(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Starting first and stopping afterwards yields a real port number on which this server no
  // longer listens.
  server.stop();
  EXPECT_EQ(run(std::nullopt, base + "/down.bin"), std::optional<std::string>(SPEED_TEST_UNREACHABLE));
  // A proxy port nobody listens on fails the same way.
  EXPECT_EQ(run(uint16_t{port}, base + "/down.bin"), std::optional<std::string>(SPEED_TEST_UNREACHABLE));
}

TEST_F(SpeedTestJob, DownloadsThroughTheLocalProxy) {
  test::HttpsServer server;
  server.put("down.bin", std::string(5'000'000, 'k'));
  uint16_t port = server.start();
  ASSERT_NE(port, 0);
  test::LoopbackTunnel tunnel;
  std::optional<std::string> text = run(tunnel.proxy_port(), "https://127.0.0.1:" + std::to_string(port) + "/down.bin");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("Speed Test PASS: ", 0), 0u) << *text;
  // The body and its TLS framing came back through the tunnel.
  EXPECT_GT(tunnel.bytes_down(), 5'000'000u);
}

}  // namespace
}  // namespace kovra::app
