// Connect's checks that end before any worker starts: the key, the chosen server, the port
// text, and the states in which connect and disconnect do nothing.

#include <gtest/gtest.h>

#include "app/client_app.hpp"
#include "app/connection.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

const std::string KEY = "kovra://127.0.0.1:9?pub=" + std::string(64, 'a') + "&psk=" + std::string(64, 'b');

TEST(ParseLocalPort, Cases) {
  const struct {
    std::string text;
    uint16_t port;
  } kCases[] = {
      {"1080", 1080}, {"+8080", 8080},  {" 8080\t", 8080}, {"08080", 8080},
      {"0", 0},       {"65535", 65535}, {"65536", 1080},   {"-1", 1080},
      {"-0", 1080},   {"abc", 1080},    {"", 1080},        {"+", 1080},
      {"++80", 1080}, {"80a", 1080},    {"8 0", 1080},     {"99999999999999999999", 1080},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_local_port(c.text), c.port);
  }
}

class ConnectRules : public testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus", 1);
    unsetenv("DISPLAY");
  }
  kovra::test::TempHome home_;
};

TEST_F(ConnectRules, RefusalsLeaveTheStateAlone) {
  const struct {
    std::string uri;
    std::optional<std::string> server_id;
    std::string status;
  } kCases[] = {
      {"", std::nullopt, "Invalid key: URI must start with kovra://"},
      {"KOVRA://h:1?pub=x", std::nullopt, "Invalid key: URI must start with kovra://"},
      {"kovra://h:1", std::nullopt, "Invalid key: URI missing parameter 'pub'"},
      {"kovra://h:1?pub=zz&psk=" + std::string(64, 'b'), std::nullopt,
       "Invalid key: URI key error: invalid 32-byte hex key"},
      {KEY, "nl", "Netherlands (Dronten) is provisioning soon."},
      {KEY, "de-fra", "Germany (Frankfurt) is provisioning soon."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri + " / " + c.server_id.value_or("-"));
    ClientApp app;
    app.uri = c.uri;
    app.server_id = c.server_id;
    connect(app);
    EXPECT_TRUE(is_disconnected(app));
    EXPECT_EQ(app.status_text, c.status);
    EXPECT_TRUE(app.status_is_error);
    // Nothing was saved either: a refusal ends before the settings are written.
    EXPECT_FALSE(std::filesystem::exists(home_.settings_file()));
  }
}

TEST_F(ConnectRules, BusyStatesIgnoreConnectAndDisconnect) {
  ClientApp app;
  app.uri = KEY;
  auto [tx, rx] = make_oneshot<ConnectOutcome>();
  app.connection = Connecting{std::move(rx), {}};
  app.status_text = "Connecting Post-Quantum Proxy tunnel...";
  connect(app);
  disconnect(app);
  EXPECT_TRUE(is_connecting(app));
  EXPECT_EQ(app.status_text, "Connecting Post-Quantum Proxy tunnel...");

  auto [dtx, drx] = make_oneshot<std::string>();
  app.connection = Disconnecting{std::move(drx)};
  app.status_text = "Disconnecting cleanly...";
  connect(app);
  EXPECT_TRUE(is_disconnecting(app));
  EXPECT_EQ(app.status_text, "Disconnecting cleanly...");

  app.connection = Disconnected{};
  disconnect(app);
  EXPECT_TRUE(is_disconnected(app));
  EXPECT_EQ(app.status_text, "Disconnecting cleanly...");
}

}  // namespace
}  // namespace kovra::app
