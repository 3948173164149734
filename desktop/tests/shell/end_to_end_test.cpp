// The whole program from the outside, as a user meets it: a HOME left by an earlier release, with
// the access key on a `uri` line of config.ini and automatic connect on; the program in a window
// on a virtual display, its desktop proxy on gsettings' keyfile backend and its secret store in a
// private session bus; a tunnel server fixture and a small web page on 127.0.0.1. The page must
// come through the program's SOCKS5 port, and closing the window must put everything back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "../app/test_env.hpp"
#include "app/secret_store.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "program_harness.hpp"
#include "support/loopback.hpp"

namespace {

using namespace kovra::shell_test;
using namespace std::chrono_literals;

constexpr std::string_view PAGE = "Kovra end-to-end page\n";

// PageServer answers every HTTP request on 127.0.0.1 with PAGE.
class PageServer {
 public:
  uint16_t port() const { return service_.port(); }
  int pages_served() const { return served_.load(); }

 private:
  void serve(kovra::UniqueFd fd) {
    std::string request;
    uint8_t buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      auto n = kovra::recv_some(fd.get(), buf);
      if (!n || *n == 0) {
        return;
      }
      request.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (request.find("\r\n\r\n") == std::string::npos) {
      return;
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(PAGE.size()) +
        "\r\nConnection: close\r\n\r\n" + std::string(PAGE);
    if (kovra::write_all(fd.get(), kovra::as_bytes(reply))) {
      ++served_;
    }
  }

  std::atomic<int> served_{0};
  kovra::test::LoopbackService service_{[this](kovra::UniqueFd fd) { serve(std::move(fd)); }, {.timeout = 2s}};
};

std::string trimmed(const std::string& text) { return std::string(kovra::trim_white_space(text)); }

// write_stand_in_curl puts a `curl` into `bin` that notes its arguments and answers with an exit
// trace. The program's exit-address probe fetches a public page through the tunnel, and the
// fixture server would carry it (or, were it to fail, the probe's own check of the tunnel) out to
// the Internet; the test's own requests use the real curl, found on the test's unchanged search
// path.
void write_stand_in_curl(const fs::path& bin, const fs::path& calls) {
  fs::create_directories(bin);
  kovra::test::write_file(bin / "curl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() +
                                            "'\nprintf 'ip=203.0.113.7\\nloc=ZZ\\n'\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
}

TEST(EndToEnd, LegacyKeyAutoConnectsCarriesAPageAndClosingRestoresTheDesktop) {
  PageServer page;
  ASSERT_NE(page.port(), 0);

  Child fixture({(build_dir().parent_path() / "core" / "tunnel-fixture").string()}, {},
                Streams{.collect = true, .feed = true});
  ASSERT_TRUE(fixture.started());
  const std::string key = fixture.first_line();
  ASSERT_EQ(key.rfind("kovra://127.0.0.1:", 0), 0u) << key;
  const std::string pub = key.substr(key.find("pub=") + 4, 64);
  const std::string psk = key.substr(key.find("psk=") + 4, 64);

  TempDir home;
  const fs::path settings = home.path() / ".config" / "Kovra" / "config.ini";
  kovra::test::write_file(settings, "uri=" + key + "\nauto_connect=1\n");
  const fs::path curl_calls = home.path() / "curl-calls";
  write_stand_in_curl(home.path() / "bin", curl_calls);

  const Env desktop{
      {"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"GSETTINGS_BACKEND", "keyfile"}};
  auto setting = [&](const std::string& schema, const std::string& name) {
    return trimmed(run({"gsettings", "get", "org.gnome.system.proxy" + schema, name}, desktop).text);
  };
  ASSERT_EQ(setting("", "mode"), "'none'");

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Env env = program_env(home.path(), display.name());
  env.erase("DBUS_SESSION_BUS_ADDRESS");  // the private session bus with its unlocked keyring
  env["GSETTINGS_BACKEND"] = "keyfile";
  const char* path = std::getenv("PATH");
  env["PATH"] = (home.path() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  ASSERT_TRUE(allow_undecorated_windows(env));

  // The program asks for 1080 and takes a free port when that one is busy, as it may be on a
  // shared machine; the desktop proxy then names the port it really bound.
  const bool port_1080_free = static_cast<bool>(kovra::bind_loopback(1080));
  Child program({(build_dir() / "kovra").string()}, env, Streams{});
  ASSERT_TRUE(program.started());
  const std::string window = find_window(env, "Kovra", 10s);
  ASSERT_FALSE(window.empty()) << "no window named Kovra appeared";

  std::string port_text;
  // Each look runs gsettings: every 50 ms is often enough.
  const bool switched = kovra::test::wait_until(
      [&] {
        port_text = setting(".socks", "port");
        return setting("", "mode") == "'manual'" && port_text != "0";
      },
      15s, 50ms);
  ASSERT_TRUE(switched) << "the desktop proxy was not switched on";
  EXPECT_EQ(setting(".socks", "host"), "'127.0.0.1'");
  const int port = std::atoi(port_text.c_str());
  if (port != 1080) {
    // Only a port someone else holds is passed over; it may have been taken after the look above.
    EXPECT_TRUE(!port_1080_free || !kovra::bind_loopback(1080)) << "1080 was free, the program took " << port;
  }
  ASSERT_GT(port, 0);

  // No proxy variables of the machine's own: the page can only come through the SOCKS port.
  const Env plain{{"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt}, {"http_proxy", std::nullopt},
                  {"HTTP_PROXY", std::nullopt}, {"NO_PROXY", std::nullopt},  {"no_proxy", std::nullopt}};
  const Output fetched =
      run({"curl", "-sS", "--max-time", "5", "--socks5-hostname", "127.0.0.1:" + std::to_string(port),
           "http://127.0.0.1:" + std::to_string(page.port()) + "/"},
          plain);
  EXPECT_EQ(fetched.status, 0) << fetched.text;
  EXPECT_EQ(fetched.text, PAGE);
  EXPECT_EQ(page.pages_served(), 1);

  // The connect moved the key from the file into the secret store, and once the store had it the
  // file was written without it.
  EXPECT_TRUE(
      kovra::test::wait_until([&] { return kovra::test::read_file(settings).find("uri=") == std::string::npos; }, 5s));
  const std::string written = kovra::test::read_file(settings);
  EXPECT_EQ(written.find("uri="), std::string::npos) << written;
  EXPECT_EQ(written.find(pub), std::string::npos) << written;
  EXPECT_EQ(written.find(psk), std::string::npos) << written;
  EXPECT_FALSE(fs::exists(settings.string() + ".tmp"));
  EXPECT_NE(written.find("\nauto_connect=1\n"), std::string::npos) << written;
  EXPECT_EQ(kovra::app::load_stored_key(), std::optional<std::string>(key));

  // The exit-address probe went through the program's own proxy port.
  const std::string probe = "--proxy http://127.0.0.1:" + std::to_string(port) + " --";
  EXPECT_TRUE(
      kovra::test::wait_until([&] { return kovra::test::read_file(curl_calls).find(probe) != std::string::npos; }, 5s))
      << kovra::test::read_file(curl_calls);

  ASSERT_TRUE(click_close_button(env, window));
  EXPECT_EQ(program.wait_exit(10s), 0);
  EXPECT_EQ(setting("", "mode"), "'none'");
  const std::string after = kovra::test::read_file(settings);
  EXPECT_EQ(after.find("uri="), std::string::npos) << after;
  EXPECT_EQ(after.find(pub), std::string::npos) << after;
  EXPECT_EQ(after.find(psk), std::string::npos) << after;
  EXPECT_EQ(kovra::app::load_stored_key(), std::optional<std::string>(key));
  // The local proxy is gone with the program.
  auto address = kovra::SocketAddress::from_ip_literal("127.0.0.1", static_cast<uint16_t>(port));
  EXPECT_FALSE(kovra::connect_with_timeout(*address, 1s));

  fixture.close_input();
  EXPECT_EQ(fixture.wait_exit(5s), 0);
}

}  // namespace

int main(int argc, char** argv) { return kovra::test::run_in_secret_session(argc, argv); }
