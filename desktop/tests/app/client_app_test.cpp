// Building the record as the program starts, and the automatic connect it may leave pending.
// No session bus here, so no secret store: the key comes from an old settings file's uri line.

#include <gtest/gtest.h>

#include "app/client_app.hpp"
#include "app/frame_update.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

const std::string KEY = "kovra://127.0.0.1:9?pub=" + std::string(64, 'a') + "&psk=" + std::string(64, 'b');

class Create : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("DISPLAY");
  }
  // The directory download started by create has ended before the next test's environment.
  void TearDown() override { EXPECT_TRUE(kovra::test::wait_for_detached(0, std::chrono::seconds(15))); }
  kovra::test::TempHome home_;
};

TEST_F(Create, WithoutSettings) {
  ClientApp app = ClientApp::create(kovra::test::local_app_options());
  EXPECT_EQ(app.status_text, "Ready · Paste your key or pick a server location.");
  EXPECT_FALSE(app.status_is_error);
  EXPECT_FALSE(app.auto_connect_pending);
  EXPECT_EQ(app.directory_url, "https://127.0.0.1:1/api/servers");
  EXPECT_TRUE(is_disconnected(app));
  EXPECT_EQ(app.page, Page::Connect);
  EXPECT_EQ(app.upload_history.size(), RATE_HISTORY_LEN);
  std::vector<ServerEntry> servers = app.server_list.snapshot();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].id, "nl");
  EXPECT_EQ(servers[1].city, "Frankfurt");
  EXPECT_EQ(servers[2].code, "FI");
  for (const ServerEntry& s : servers) {
    EXPECT_FALSE(s.online);
    EXPECT_FALSE(s.ping_ms.has_value());
  }
}

TEST_F(Create, AutoConnectNeedsAKey) {
  kovra::test::write_file(home_.settings_file(), "uri= \t \nauto_connect=1\n");
  ClientApp blank = ClientApp::create(kovra::test::local_app_options());
  EXPECT_FALSE(blank.auto_connect_pending);
  EXPECT_EQ(blank.status_text, "Ready · Paste your key or pick a server location.");
  EXPECT_EQ(update_state(blank), REPAINT_IDLE);
  EXPECT_TRUE(is_disconnected(blank));

  kovra::test::write_file(home_.settings_file(), "uri=" + KEY + "\nauto_connect=0\n");
  ClientApp off = ClientApp::create(kovra::test::local_app_options());
  // Without a store the key stays in the file, and the status line says so.
  EXPECT_EQ(off.status_text, "Secret store unavailable · the access key stays in the settings file.");
  EXPECT_FALSE(off.auto_connect_pending);
}

TEST_F(Create, AutoConnectFiresOnTheFirstFrameOnly) {
  kovra::test::write_file(home_.settings_file(), "uri=" + KEY + "\nauto_connect=1\nsysproxy=0\nport=0\n");
  ClientApp app = ClientApp::create(kovra::test::local_app_options());
  ASSERT_TRUE(app.auto_connect_pending);
  EXPECT_EQ(update_state(app), REPAINT_ACTIVE);
  EXPECT_FALSE(app.auto_connect_pending);
  EXPECT_TRUE(is_connecting(app));
  EXPECT_EQ(app.status_text, "Connecting Post-Quantum Proxy tunnel...");
  // Later frames only poll; whatever the worker reports, no second connect follows it.
  for (int frame = 0; frame < 400 && is_connecting(app); ++frame) {
    update_state(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(is_connecting(app));
  std::string settled = app.status_text;
  for (int frame = 0; frame < 5; ++frame) {
    update_state(app);
    EXPECT_FALSE(is_connecting(app));
  }
  EXPECT_EQ(app.status_text, settled);
  on_exit(app);
  EXPECT_TRUE(app.uri.empty());
}

}  // namespace
}  // namespace kovra::app
