// Building the record as the program starts, and the automatic connect it may leave pending.
// No session bus here, so no secret store: the key comes from an old settings file's uri line.

#include <gtest/gtest.h>

#include <functional>

#include "app/client_app.hpp"
#include "app/frame_update.hpp"
#include "app/settings.hpp"
#include "https_server.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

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

// Whatever the settings file holds, or when there is none to read, the launch downloads the
// directory from the address it was given and the served list replaces the built-in one.
TEST_F(Create, EveryLaunchRefreshesTheDirectory) {
  kovra::test::HttpsServer server;
  server.put("servers.json", R"({"servers":[{"id":"served","country":"Served"}]})");
  const uint16_t port = server.start();
  ASSERT_NE(port, 0);
  kovra::app::AppOptions options = kovra::test::local_app_options();
  options.directory_url = "https://127.0.0.1:" + std::to_string(port) + "/servers.json";
  const fs::path file = home_.settings_file();

  const struct {
    const char* name;
    std::function<void()> make;
  } kCases[] = {
      {"no settings file", [] {}},
      {"a settings file", [&] { kovra::test::write_file(file, "port=2080\nsysproxy=0\n"); }},
      {"a file that is no UTF-8, kept aside", [&] { kovra::test::write_file(file, "port=2080\n\xff\n"); }},
      {"an unreadable file that cannot be kept aside",
       [&] {
         kovra::test::write_file(file, "\xff\n");
         kovra::test::write_file(file.string() + ".unreadable", "kept before");
         for (int copy = 2; copy <= MAX_UNREADABLE_COPIES; ++copy) {
           kovra::test::write_file(file.string() + ".unreadable." + std::to_string(copy), "kept before");
         }
       }},
      {"a folder where the file belongs", [&] { fs::create_directories(file); }},
      {"HOME unset", [] { unsetenv("HOME"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".config");
    c.make();
    ClientApp app = ClientApp::create(options);
    EXPECT_TRUE(app.directory_busy.is_set());
    ASSERT_TRUE(kovra::test::wait_for_detached(0));
    // Only once the download's thread is gone: it reads the environment when it starts curl.
    setenv("HOME", home_.path().c_str(), 1);
    EXPECT_FALSE(app.directory_busy.is_set());
    std::vector<ServerEntry> servers = app.server_list.snapshot();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].id, "served");
  }
}

}  // namespace
}  // namespace kovra::app
