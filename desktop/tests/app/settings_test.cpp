// Settings file and stored key, against a real Secret Service on a private session bus.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/client_app.hpp"
#include "app/secret_store.hpp"
#include "app/settings.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

using kovra::test::read_file;
using kovra::test::TempHome;
using kovra::test::write_file;

const std::string KEY =
    "kovra://vpn.example.net:443?pub=" + std::string(64, 'a') + "&psk=" + std::string(64, 'b') + "&name=Home";

// with_store is a record as the program has it, with the secret store's worker.
ClientApp with_store() {
  // The worker is needed wherever a test expects the key to go to the store or come from it; tests
  // of the file alone use a plain record.
  ClientApp app;
  app.key_store = KeyStore::start();
  return app;
}

// settle takes in every answer the store has to give.
void settle(ClientApp& app) { finish_key_store(app, std::chrono::seconds(10)); }

// The tests share one keyring, so it is emptied before and after each of them; a key left behind
// would turn up in the next test's load. The check in SetUp also stops a test early when the store
// does not answer.
class Settings : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_key("")); }
  void TearDown() override { (void)store_key(""); }
  TempHome home_;
};

TEST_F(Settings, LoadRules) {
  const struct {
    std::string file;
    std::function<void(const ClientApp&)> check;
  } kCases[] = {
      {"",
       [](const ClientApp& a) {
         // An empty file leaves the defaults, which the later cases rely on when a value is
         // refused.
         EXPECT_EQ(a.port, "1080");
         EXPECT_EQ(a.store_url, STORE_URL);
         EXPECT_TRUE(a.sysproxy);
         EXPECT_FALSE(a.auto_connect);
         EXPECT_EQ(a.uri, "");
       }},
      {"uri=\nuri= first \nuri=second\n", [](const ClientApp& a) { EXPECT_EQ(a.uri, "first"); }},
      {"sysproxy=false\ntray=no\nipv6_shield=0\n",
       [](const ClientApp& a) {
         // Words such as "false" and "no" are not understood and leave the switch at its default,
         // here on; "0" turns it off.
         EXPECT_TRUE(a.sysproxy);
         EXPECT_TRUE(a.tray);
         EXPECT_FALSE(a.ipv6_shield);
       }},
      {"auto_connect=true\ntun_mode=1\nstartup= 1 \n",
       [](const ClientApp& a) {
         // The same holds for a switch that is off by default: "true" does not turn it on, while
         // "1" does, even with blanks around it.
         EXPECT_FALSE(a.auto_connect);
         EXPECT_TRUE(a.tun_mode);
         EXPECT_TRUE(a.startup);
       }},
      {"port=\nbypass=\nmtu=\n",
       [](const ClientApp& a) {
         // An empty port or mtu line does not blank the field; the defaults 1080 and 1380 stay.
         EXPECT_EQ(a.port, "1080");
         EXPECT_EQ(a.bypass, "");
         EXPECT_EQ(a.mtu, "1380");
       }},
      {"port=9000\nport=9001\nbypass=a.example, b.example\n",
       [](const ClientApp& a) {
         // The last port line wins, unlike uri, where the first line with a value is kept. Commas
         // and blanks inside a value are left alone.
         EXPECT_EQ(a.port, "9001");
         EXPECT_EQ(a.bypass, "a.example, b.example");
       }},
      {"store_url=http://t.me/x\n", [](const ClientApp& a) { EXPECT_EQ(a.store_url, STORE_URL); }},
      {"store_url=https://shop.example/buy\n",
       [](const ClientApp& a) { EXPECT_EQ(a.store_url, "https://shop.example/buy"); }},
      {"keepalive=a=b=c\r\ncustom_dns1 = 9.9.9.9\r\n",
       [](const ClientApp& a) {
         // Only the first equals sign splits a line, so "keepalive=a=b=c" gives the value "a=b=c".
         // The carriage return goes, as do blanks around the name and the value.
         EXPECT_EQ(a.keepalive, "a=b=c");
         EXPECT_EQ(a.custom_dns1, "9.9.9.9");
       }},
      {"dns_preset=quad9\n", [](const ClientApp& a) { EXPECT_EQ(a.dns_preset, DnsPreset::Quad9); }},
      {"dns_preset=Quad9\n", [](const ClientApp& a) { EXPECT_EQ(a.dns_preset, DnsPreset::Cloudflare); }},
      {"server_id=\n", [](const ClientApp& a) { EXPECT_FALSE(a.server_id.has_value()); }},
      {"server_id=de-fra\nno equals sign\nunknown=1\n",
       [](const ClientApp& a) { EXPECT_EQ(a.server_id.value_or(""), "de-fra"); }},
      // A file that is not UTF-8 is not read at all.
      {"port=7000\n\xff\xfe\n", [](const ClientApp& a) { EXPECT_EQ(a.port, "1080"); }},
      // Unicode white space (no-break space, ideographic space) is trimmed from values.
      {"mtu=\xc2\xa0 1400\xe3\x80\x80\n", [](const ClientApp& a) { EXPECT_EQ(a.mtu, "1400"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    write_file(home_.settings_file(), c.file);
    // A new record for each case keeps values from the previous file out of the checks.
    ClientApp app;
    load_settings(app);
    c.check(app);
  }
}

TEST_F(Settings, WrittenFileByteForByte) {
  ClientApp app = with_store();
  app.uri = KEY;
  // Blanks and line breaks around a value are removed on writing; a break left in would split the
  // setting over two lines.
  app.port = " 8080\r\n";
  // This is not an https address, so the default store address is written in its place.
  app.store_url = "http://insecure.example/";
  app.server_id = "nl";
  app.sysproxy = false;
  app.tun_mode = true;
  app.dns_preset = DnsPreset::AdGuard;
  app.bypass = "\n  lan.example;10.0.0.0/8  ";
  app.auto_connect = true;
  app.tray = true;
  // There is no direct save here: the edit itself must lead to both the written file and the
  // stored key.
  key_edited(app);
  settle(app);

  // The order of the lines is part of the check, and switches are written as 0 or 1. There is no
  // uri line, since the key belongs in the store, where it is looked up below.
  const std::string expected =
      "port=8080\n"
      "store_url=https://t.me/KovraStoreBot\n"
      "server_id=nl\n"
      "sysproxy=0\n"
      "tun_mode=1\n"
      "dns_preset=adguard\n"
      "custom_dns1=1.1.1.1\n"
      "custom_dns2=1.0.0.1\n"
      "mtu=1380\n"
      "keepalive=20\n"
      "bypass=lan.example;10.0.0.0/8\n"
      "ipv6_shield=1\n"
      "auto_reconnect=1\n"
      "auto_connect=1\n"
      "startup=0\n"
      "tray=1\n";
  EXPECT_EQ(read_file(home_.settings_file()), expected);
  struct stat st {};
  ASSERT_EQ(stat(home_.settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file is renamed into place, so a finished save leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(home_.settings_file().string() + ".tmp"));
  EXPECT_EQ(load_stored_key().value_or(""), KEY);
}

TEST_F(Settings, RoundTrip) {
  ClientApp saved = with_store();
  saved.uri = KEY;
  // The port is kept as text: the plus sign must come back too, not a number written out again as
  // 8080.
  saved.port = "+8080";
  saved.store_url = "https://shop.example/plans?x=1";
  saved.server_id = "fi-hel";
  saved.sysproxy = false;
  saved.tun_mode = true;
  saved.dns_preset = DnsPreset::Custom;
  saved.custom_dns1 = "9.9.9.9";
  saved.custom_dns2 = "149.112.112.112";
  saved.mtu = "1280";
  saved.keepalive = "30";
  saved.bypass = "a.example b.example";
  // On by default, so a line lost in writing or reading would show up as true after the load. The
  // same goes for auto_reconnect.
  saved.ipv6_shield = false;
  saved.auto_reconnect = false;
  saved.auto_connect = true;
  saved.startup = true;
  saved.tray = true;
  key_edited(saved);
  settle(saved);

  ClientApp loaded = with_store();
  load_settings(loaded);
  // The key comes from the store's worker and not from the file, so its answer has to be taken in
  // before the keys are compared.
  settle(loaded);
  EXPECT_EQ(loaded.uri, saved.uri);
  EXPECT_EQ(loaded.port, saved.port);
  EXPECT_EQ(loaded.store_url, saved.store_url);
  EXPECT_EQ(loaded.server_id, saved.server_id);
  EXPECT_EQ(loaded.sysproxy, saved.sysproxy);
  EXPECT_EQ(loaded.tun_mode, saved.tun_mode);
  EXPECT_EQ(loaded.dns_preset, saved.dns_preset);
  EXPECT_EQ(loaded.custom_dns1, saved.custom_dns1);
  EXPECT_EQ(loaded.custom_dns2, saved.custom_dns2);
  EXPECT_EQ(loaded.mtu, saved.mtu);
  EXPECT_EQ(loaded.keepalive, saved.keepalive);
  EXPECT_EQ(loaded.bypass, saved.bypass);
  EXPECT_EQ(loaded.ipv6_shield, saved.ipv6_shield);
  EXPECT_EQ(loaded.auto_reconnect, saved.auto_reconnect);
  EXPECT_EQ(loaded.auto_connect, saved.auto_connect);
  EXPECT_EQ(loaded.startup, saved.startup);
  EXPECT_EQ(loaded.tray, saved.tray);

  // Every dns word reads back as the preset it was written from.
  for (DnsPreset p :
       {DnsPreset::Cloudflare, DnsPreset::AdGuard, DnsPreset::Quad9, DnsPreset::Google, DnsPreset::Custom}) {
    EXPECT_EQ(parse_dns_preset(dns_preset_name(p)), p);
  }
}

TEST_F(Settings, LegacyUriLineMovesIntoTheStore) {
  write_file(home_.settings_file(), "uri=" + KEY + "\nport=1081\n");
  ClientApp app = with_store();
  load_settings(app);
  settle(app);
  EXPECT_EQ(app.uri, KEY);
  // Loading alone moves nothing: the key is in use, but the store gets it with the next save.
  EXPECT_FALSE(load_stored_key().has_value());

  ASSERT_TRUE(save_settings(app).ok());
  // The save hands the key over, and the file may lose its line only when the store has taken it,
  // so the file is read after this wait.
  settle(app);
  std::string text = read_file(home_.settings_file());
  EXPECT_EQ(text.find("uri"), std::string::npos);
  EXPECT_EQ(text.find("kovra://"), std::string::npos);
  EXPECT_EQ(text.substr(0, 10), "port=1081\n");
  EXPECT_EQ(load_stored_key().value_or(""), KEY);

  // The file has no key any more, so this record can only get it from the store.
  ClientApp again = with_store();
  load_settings(again);
  settle(again);
  EXPECT_EQ(again.uri, KEY);
}

TEST_F(Settings, StoredKeyWinsAndAnEmptyKeyRemovesIt) {
  ASSERT_TRUE(store_key(KEY));
  write_file(home_.settings_file(), "uri=kovra://old.example:1?pub=x\n");
  ClientApp app = with_store();
  load_settings(app);
  settle(app);
  EXPECT_EQ(app.uri, KEY);
  EXPECT_EQ(app.status_text, "Access key loaded (desktop secret store) · Tap power to connect.");
  // The stored key wins, so the old file's line is gone.
  EXPECT_EQ(read_file(home_.settings_file()).find("uri="), std::string::npos);

  // The key is saved cleaned of line breaks and blanks.
  app.uri = "  " + KEY + "\r\n";
  // The edit takes the same path as typing: the two blanks and the line break are in the field,
  // but not in what the store receives.
  key_edited(app);
  settle(app);
  EXPECT_EQ(load_stored_key().value_or(""), KEY);

  app.uri.clear();
  key_edited(app);
  settle(app);
  // An empty key removes the item; it is not stored as an empty one.
  EXPECT_FALSE(load_stored_key().has_value());
  // Without a file or an item, even a fresh load finds no key.
  std::filesystem::remove(home_.settings_file());
  ClientApp fresh = with_store();
  load_settings(fresh);
  settle(fresh);
  EXPECT_EQ(fresh.uri, "");
}

TEST_F(Settings, NoHomeNeitherLoadsNorSaves) {
  write_file(home_.settings_file(), "port=7777\n");
  // The settings path depends on HOME, so without it there is no place to read from or write to.
  unsetenv("HOME");
  EXPECT_FALSE(settings_path().has_value());
  ClientApp app;
  load_settings(app);
  EXPECT_EQ(app.port, "1080");
  app.port = "1234";
  // Having no path counts as nothing to do, not as a failed save.
  EXPECT_TRUE(save_settings(app).ok());
  // HOME is put back before the file is read, which must still hold 7777 and not the 1234 set
  // above.
  setenv("HOME", home_.path().c_str(), 1);
  EXPECT_EQ(read_file(home_.settings_file()), "port=7777\n");
}

TEST_F(Settings, RenameRetriesAfterRemovingTheOldFile) {
  // An empty folder in the file's place makes the first rename fail; removing it lets the second
  // one succeed.
  std::filesystem::create_directories(home_.settings_file());
  ClientApp app;
  // A rename cannot put a regular file over a folder, even an empty one, so this save succeeds
  // only through the second try.
  ASSERT_TRUE(save_settings(app).ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.settings_file()));
  EXPECT_EQ(read_file(home_.settings_file()).substr(0, 10), "port=1080\n");
}

TEST_F(Settings, SaveFailuresAreReported) {
  // The temporary file cannot be created where a folder stands.
  std::filesystem::create_directories(home_.settings_file().string() + ".tmp");
  ClientApp app;
  EXPECT_FALSE(save_settings(app).ok());
  // A save that fails at the temporary file must not create anything under the real name.
  EXPECT_FALSE(std::filesystem::exists(home_.settings_file()));

  // A folder with content in the file's place survives both renames, which then fail.
  std::filesystem::remove(home_.settings_file().string() + ".tmp");
  // Writing a file below the settings path makes that path a folder with content, which a plain
  // remove refuses to delete.
  write_file(home_.settings_file() / "keep", "x");
  EXPECT_FALSE(save_settings(app).ok());
  // The removal between the two renames must not be recursive, or it would take the user's content
  // with it.
  EXPECT_TRUE(std::filesystem::exists(home_.settings_file() / "keep"));
}

TEST(IsValidHttpsUrl, Cases) {
  const struct {
    std::string text;
    bool ok;
  } kCases[] = {
      {"https://a.b", false},  // 11 bytes
      {"https://a.bc", true},  // 12 bytes
      {"  https://a.bc\n", true},
      {"http://a.bcde", false},
      {"HTTPS://a.bcd", false},
      {"https://a b.cd", false},
      {"https://ab!.cd", false},
      {"https://t.me/KovraStoreBot", true},
      {"https://x.example/p?q=1&r=%20#f,g+h~i_j@[::1]:-", true},
      {"https://" + std::string(2040, 'a'), true},
      {"https://" + std::string(2041, 'a'), false},
      {"https://\xc3\xa9xample.com", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_https_url(c.text), c.ok);
  }
}

}  // namespace
}  // namespace kovra::app

// The tests go through this helper instead of the stock GoogleTest main, because SetUp already
// needs a Secret Service that answers.
int main(int argc, char** argv) { return kovra::test::run_in_secret_session(argc, argv); }
