// Settings without a reachable secret store: the file is still written, never with the key.

#include <gtest/gtest.h>

#include "app/client_app.hpp"
#include "app/secret_store.hpp"
#include "app/settings.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

// A key that exists only in the record must not reach the file as plain text when the store cannot
// take it. The next test holds the other side: a key already in the file stays there.
TEST(SettingsWithoutStore, FileIsWrittenAndTheKeyIsNotKept) {
  // No bus at this address, and no display through which one could be started.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus", 1);
  unsetenv("DISPLAY");
  kovra::test::TempHome home;
  const std::string key = "kovra://h.example:443?pub=" + std::string(64, '1') + "&psk=" + std::string(64, '2');

  ClientApp app;
  app.uri = key;
  app.port = "2080";
  ASSERT_TRUE(save_settings(app).ok());
  std::string text = kovra::test::read_file(home.settings_file());
  EXPECT_EQ(text.substr(0, 10), "port=2080\n");
  EXPECT_EQ(text.find("kovra://"), std::string::npos);
  EXPECT_FALSE(load_stored_key().has_value());

  ClientApp loaded;
  load_settings(loaded);
  EXPECT_EQ(loaded.port, "2080");
  // Neither the file nor the store received the key, so a second record starts without one.
  EXPECT_EQ(loaded.uri, "");
}

TEST(SettingsWithoutStore, AnOldFilesKeyStaysInTheFile) {
  unsetenv("DISPLAY");
  kovra::test::TempHome home;
  const std::string key = "kovra://h.example:443?pub=" + std::string(64, '1') + "&psk=" + std::string(64, '2');
  const struct {
    const char* name;
    const char* bus;  // nullptr: no session bus at all
  } kCases[] = {
      {"no session bus", nullptr},
      {"a session bus nobody answers on", "unix:path=/nonexistent/kovra-test-bus"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.bus == nullptr) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      // With no address set, GLib also looks for a bus socket in this folder, so both variables
      // have to go.
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, 1);
    }
    // The file is written anew for each case, so the second does not depend on what the first
    // saved.
    kovra::test::write_file(home.settings_file(), "uri=" + key + "\nport=2080\n");
    ClientApp app;
    app.key_store = KeyStore::start();
    load_settings(app);
    // The lookup's outcome is taken in before the save, and the wait after the save does the same
    // for its attempt to store the key.
    finish_key_store(app, std::chrono::seconds(10));
    EXPECT_EQ(app.uri, key);
    app.sysproxy = false;
    ASSERT_TRUE(save_settings(app).ok());
    finish_key_store(app, std::chrono::seconds(10));
    const std::string text = kovra::test::read_file(home.settings_file());
    // Searching backwards from position 0 can match only at the start, so the key's line must
    // still come first.
    EXPECT_EQ(text.rfind("uri=" + key + "\nport=2080\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nsysproxy=0\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kovra::app
