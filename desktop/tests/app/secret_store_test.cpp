// The secret store as the program meets it, against a real gnome-keyring on a private session
// bus: a keyring that stops answering (the daemon is stopped with SIGSTOP, as a hung bus
// activation or an unanswered password prompt would leave it) never holds up a frame, the stored
// key arrives when the store answers, and no key is lost on the way.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/client_app.hpp"
#include "app/frame_update.hpp"
#include "app/secret_store.hpp"
#include "app/settings.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kovra::test::read_file;
using kovra::test::write_file;

const std::string KEY =
    "kovra://vpn.example.net:443?pub=" + std::string(64, 'a') + "&psk=" + std::string(64, 'b') + "&name=Home";
const std::string OTHER_KEY =
    "kovra://other.example.net:443?pub=" + std::string(64, 'c') + "&psk=" + std::string(64, 'd');

// keyring_pid is the process that owns the Secret Service name on this session bus.
pid_t keyring_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    return -1;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// StoppedKeyring stops the keyring daemon until resume() or its end, so every store call waits.
class StoppedKeyring {
 public:
  StoppedKeyring() : pid_(keyring_pid()) {
    if (pid_ > 0) {
      kill(pid_, SIGSTOP);
    }
  }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  ~StoppedKeyring() { resume(); }
  bool stopped() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_;
};

class SecretStore : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_key("")); }
  void TearDown() override {
    (void)store_key("");
    EXPECT_TRUE(kovra::test::wait_for_detached(0, 15s));
  }

  // create builds the record as the program starts and checks that doing so did not wait. The
  // limits here are far below the store's own silence limit and its bus's 25 s time-out, and far
  // above what a loaded machine needs for a frame (a save flushes the file to disk).
  ClientApp create() {
    const auto started = Clock::now();
    ClientApp app = ClientApp::create(kovra::test::local_app_options());
    EXPECT_LT(Clock::now() - started, 1s) << "start-up waited for the secret store";
    return app;
  }

  // frames runs frames about 30 ms apart, as the window does, until `done` holds or `limit`
  // passes; no frame may wait for the store. It returns whether `done` came to hold.
  bool frames(ClientApp& app, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto started = Clock::now();
      (void)update_state(app);
      EXPECT_LT(Clock::now() - started, 1s) << "a frame waited for the secret store";
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }

  kovra::test::TempHome home_;
};

TEST_F(SecretStore, AKeyringThatDoesNotAnswerNeverHoldsUpAFrame) {
  ASSERT_TRUE(store_key(KEY));
  StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped());

  ClientApp app = create();
  EXPECT_EQ(app.uri, "");
  EXPECT_EQ(app.status_text, READY_STATUS);
  // Frames go on at their pace; once the store has been silent for its limit, the status says so.
  ASSERT_TRUE(frames(
      app, [&] { return app.status_text != READY_STATUS; }, STORE_ANSWER_LIMIT + 2s));
  EXPECT_EQ(app.status_text, "Secret store not answering · going on without it.");
  EXPECT_TRUE(app.status_is_error);

  // Typing a key does not wait either; while the store is silent the saves pile up as one.
  for (const std::string& typed : {OTHER_KEY.substr(0, 20), OTHER_KEY}) {
    app.uri = typed;
    const auto started = Clock::now();
    key_edited(app);
    EXPECT_LT(Clock::now() - started, 1s);
  }
  EXPECT_NE(read_file(home_.settings_file()).find("port=1080\n"), std::string::npos);

  // Once it answers, the latest text is what it keeps, and the key the user typed stays: the
  // stored key that arrives late does not replace it.
  keyring.resume();
  finish_key_store(app, 10s);
  EXPECT_EQ(app.uri, OTHER_KEY);
  EXPECT_EQ(load_stored_key().value_or(""), OTHER_KEY);
  on_exit(app);
}

TEST_F(SecretStore, TheStoredKeyAppearsWhenTheStoreAnswersAndAutoConnectWaitsForIt) {
  ASSERT_TRUE(store_key(KEY));
  {
    StoppedKeyring keyring;
    ClientApp app = create();
    EXPECT_FALSE(frames(
        app, [&] { return !app.uri.empty(); }, 500ms));
    keyring.resume();
    ASSERT_TRUE(frames(
        app, [&] { return !app.uri.empty(); }, 5s));
    EXPECT_EQ(app.uri, KEY);
    EXPECT_EQ(app.status_text, "Access key loaded (desktop secret store) · Tap power to connect.");
    EXPECT_FALSE(app.status_is_error);
    on_exit(app);
  }

  write_file(home_.settings_file(), "auto_connect=1\nport=0\nsysproxy=0\n");
  StoppedKeyring keyring;
  ClientApp app = create();
  EXPECT_TRUE(app.auto_connect_pending);
  EXPECT_FALSE(frames(
      app, [&] { return !is_disconnected(app); }, 500ms));
  keyring.resume();
  // The automatic connect goes ahead with the key in the frame that brings it.
  ASSERT_TRUE(frames(
      app, [&] { return !app.uri.empty(); }, 5s));
  EXPECT_TRUE(is_connecting(app));
  EXPECT_FALSE(app.auto_connect_pending);
  on_exit(app);
}

TEST_F(SecretStore, ALookupThatFailedNeverClearsTheStoredKey) {
  ASSERT_TRUE(store_key(KEY));
  StoppedKeyring keyring;
  ClientApp app = create();
  ASSERT_TRUE(frames(
      app, [&] { return app.key_keeping.stall_reported; }, STORE_ANSWER_LIMIT + 2s));
  EXPECT_EQ(app.uri, "");

  // A setting changes while the key is unknown: the save must not tell the store "no key".
  keyring.resume();
  app.sysproxy = false;
  ASSERT_TRUE(save_settings(app).ok());
  finish_key_store(app, 10s);
  EXPECT_EQ(load_stored_key().value_or(""), KEY);
  EXPECT_EQ(app.uri, KEY);

  // Only the user removes it.
  wipe_saved_key(app);
  finish_key_store(app, 10s);
  EXPECT_FALSE(load_stored_key().has_value());
  on_exit(app);
}

TEST_F(SecretStore, AnOldFilesKeyLeavesTheFileOnlyOnceTheStoreHoldsIt) {
  write_file(home_.settings_file(), "uri=" + KEY + "\nport=1081\n");
  StoppedKeyring keyring;
  ClientApp app = create();
  EXPECT_EQ(app.uri, KEY);
  ASSERT_TRUE(frames(
      app, [&] { return app.key_keeping.stall_reported; }, STORE_ANSWER_LIMIT + 2s));
  EXPECT_EQ(app.status_text, "Secret store unavailable · the access key stays in the settings file.");

  // Saved while the store is silent, the file keeps the key's line.
  app.sysproxy = false;
  ASSERT_TRUE(save_settings(app).ok());
  const std::string kept = read_file(home_.settings_file());
  EXPECT_EQ(kept.rfind("uri=" + KEY + "\nport=1081\n", 0), 0u) << kept;
  EXPECT_NE(kept.find("\nsysproxy=0\n"), std::string::npos) << kept;

  // The store answers, takes the key, and only then is the line gone.
  keyring.resume();
  finish_key_store(app, 10s);
  EXPECT_EQ(load_stored_key().value_or(""), KEY);
  const std::string moved = read_file(home_.settings_file());
  EXPECT_EQ(moved.find("uri="), std::string::npos) << moved;
  EXPECT_EQ(moved.find(KEY), std::string::npos) << moved;
  EXPECT_EQ(moved.rfind("port=1081\n", 0), 0u) << moved;
  on_exit(app);
}

}  // namespace
}  // namespace kovra::app

int main(int argc, char** argv) { return kovra::test::run_in_secret_session(argc, argv); }
