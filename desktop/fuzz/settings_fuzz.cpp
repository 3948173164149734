// Fuzzes load_settings's parser on arbitrary settings files under a temporary HOME, with no
// secret store reachable. Whatever the file held, the settings it yields must survive a save and
// a load unchanged (the second save writes the same text as the first), and a saved file holds
// an access key only as an earlier release's key line that the file brought in itself, which
// stays first while no store can take the key.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_app.hpp"
#include "app/settings.hpp"
#include "fuzz_seeds.hpp"
#include "support/files.hpp"

namespace {

// The HOME every input runs under, removed when the fuzzer exits.
std::unique_ptr<kovra::test::TempHome> home;
std::filesystem::path settings_file;

// save_and_read saves `app` and returns the file's text.
std::string save_and_read(kovra::app::ClientApp& app) {
  if (!kovra::app::save_settings(app)) {
    std::abort();
  }
  return kovra::test::read_file(settings_file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No bus at this address and no display to start one through: the key store is unreachable.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-fuzz-bus", 1);
  unsetenv("DISPLAY");
  // A memory file system where there is one: every input is written, saved and read twice.
  home = std::make_unique<kovra::test::TempHome>(
      access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
  settings_file = home->settings_file();
  std::filesystem::create_directories(settings_file.parent_path());

  kovra::app::ClientApp app;
  app.port = "2080";
  app.bypass = "localhost, 127.0.0.1;*.lan";
  app.server_id = "fra-1";
  app.tun_mode = true;
  app.dns_preset = kovra::app::DnsPreset::Cloudflare;
  std::vector<std::string> seeds = {save_and_read(app)};
  seeds.push_back("uri=kovra://h.example:443?pub=" + std::string(64, '1') + "&psk=" + std::string(64, '2') +
                  "\r\nport = +1081 \r\nstore_url=https://store.example.com/plans\nmtu=\nsysproxy=0\n");
  seeds.push_back("dns_preset=custom\ncustom_dns1= 9.9.9.9\ncustom_dns2=\u00e9\nkeepalive=x=y\n\n=\nport\n");
  seeds.push_back("store_url=http://insecure.example.com\nserver_id= \nauto_connect=1\nstartup=yes\ntray=1");
  kovra::fuzz::write_fuzz_seeds("settings", seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kovra::app::ClientApp;
  // A file that cannot be read is kept aside; each input starts without the earlier ones'.
  std::filesystem::remove_all(settings_file.parent_path());
  kovra::test::write_file(settings_file, std::string_view(reinterpret_cast<const char*>(data), size));
  ClientApp first;
  kovra::app::load_settings(first);
  const std::string saved = save_and_read(first);
  ClientApp second;
  kovra::app::load_settings(second);
  const std::string again = save_and_read(second);
  const bool kept_key = !first.key_keeping.legacy_line.empty();
  const bool key_line_first = saved.rfind("uri=", 0) == 0;
  const bool key_line_later = saved.find("\nuri=") != std::string::npos;
  if (saved != again || key_line_first != kept_key || key_line_later) {
    std::abort();
  }
  return 0;
}
