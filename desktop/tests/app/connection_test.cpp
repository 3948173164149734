// Connection control end to end without a window: a real tunnel server and echo service on
// 127.0.0.1, the real local proxy, gsettings on its keyfile backend under a temporary HOME, and
// an HTTPS trace endpoint served by openssl for the exit-address probe.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/client_app.hpp"
#include "app/connection.hpp"
#include "app/connection_workers.hpp"
#include "app/frame_update.hpp"
#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "kovra/tunnel/server/user_store.hpp"
#include "support/loopback.hpp"
#include "support/tunnel_harness.hpp"
#include "test_env.hpp"

extern char** environ;

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

using test::hex;
using test::wait_until;

bool port_accepts(uint16_t port) { return test::connect_loopback(port).valid(); }

uint16_t free_port() {
  auto l = bind_loopback(0);
  return local_address(l->get())->port();
}

// TunnelServer is the project's own server with one user, accepting private destinations.
class TunnelServer {
 public:
  uint16_t port() const { return server_.port; }
  std::string pub_hex() const { return hex(server_.public_key); }
  std::string key_for(const std::string& host_port) const {
    return "kovra://" + host_port + "?pub=" + hex(server_.public_key) + "&psk=" + hex(psk_) + "&name=Test";
  }
  std::string key() const { return key_for("127.0.0.1:" + std::to_string(server_.port)); }

 private:
  test::Key psk_ = test::random_key();
  test::TestServer server_{test::setup_with_user("tester", psk_)};
};

// TraceServer serves /cdn-cgi/trace over HTTPS with openssl s_server and a certificate made
// here; curl trusts it through CURL_CA_BUNDLE.
class TraceServer {
 public:
  explicit TraceServer(const std::filesystem::path& dir, const std::string& body) : dir_(dir / "trace") {
    std::filesystem::create_directories(dir_ / "cdn-cgi");
    kovra::test::write_file(dir_ / "cdn-cgi" / "trace", body);
    std::string cert = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key, "-out", cert, "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"},
        true);
    setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
    port_ = free_port();
    pid_ = run({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key",
                key, "-WWW"},
               false);
    ready_ = wait_until([this] { return port_accepts(port_); });
  }
  ~TraceServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("CURL_CA_BUNDLE");
  }
  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/cdn-cgi/trace"; }

 private:
  pid_t run(const std::vector<std::string>& args, bool wait) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      return -1;
    }
    if (wait) {
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class Connection : public testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus", 1);
    unsetenv("DISPLAY");
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    unsetenv("XDG_CONFIG_HOME");
    app_.clock = &clock_;
    app_.uri = server_.key();
    app_.port = "0";
    app_.exit_trace_url = "https://127.0.0.1:1/cdn-cgi/trace";
    reset_traffic_sampler(app_);
    detached_before_ = live_detached_threads();
    fds_before_ = kovra::test::socket_count();
  }
  void TearDown() override {
    on_exit(app_);
    // Every stream, probe and worker of the test has ended and given its descriptors back.
    EXPECT_TRUE(kovra::test::wait_for_detached(detached_before_, 15s));
    // The server's side of a stream may still be closing when the client's has ended.
    wait_until([&] { return kovra::test::socket_count() <= fds_before_; });
    EXPECT_EQ(kovra::test::socket_count(), fds_before_) << kovra::test::fd_listing();
  }

  // frames runs update_state until `done` or the time limit, a few milliseconds apart.
  bool frames_until(const std::function<bool()>& done) {
    return wait_until([&] {
      update_state(app_);
      return done();
    });
  }
  bool connect_and_wait() {
    connect(app_);
    EXPECT_TRUE(is_connecting(app_));
    EXPECT_EQ(app_.status_text, "Connecting Post-Quantum Proxy tunnel...");
    return frames_until([&] { return !is_connecting(app_); }) && connected_handle(app_) != nullptr;
  }
  std::string keyfile() const {
    return kovra::test::read_file(home_.path() / ".config" / "glib-2.0" / "settings" / "keyfile");
  }

  // socks_echo opens one SOCKS5 stream through the local proxy to the echo service.
  std::string socks_echo(uint16_t proxy_port, const std::string& message) {
    UniqueFd fd = test::connect_loopback(proxy_port);
    if (!fd.valid() || !write_all(fd.get(), as_bytes(std::string("\x05\x01\x00", 3)))) {
      return "<no proxy>";
    }
    if (test::read_n(fd.get(), 2) != std::string("\x05\x00", 2)) {
      return "<greeting>";
    }
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request.push_back(static_cast<char>(echo_.port() >> 8));
    request.push_back(static_cast<char>(echo_.port() & 0xff));
    if (!write_all(fd.get(), as_bytes(request)) ||
        test::read_n(fd.get(), 10).substr(0, 2) != std::string("\x05\x00", 2)) {
      return "<connect>";
    }
    if (!write_all(fd.get(), as_bytes(message))) {
      return "<send>";
    }
    return test::read_n(fd.get(), message.size());
  }

  size_t detached_before_ = 0;
  size_t fds_before_ = 0;
  kovra::test::TempHome home_;
  ManualClock clock_;
  test::LoopbackService echo_{test::echo_connection, {.detached = true}};
  TunnelServer server_;
  ClientApp app_;
};

TEST_F(Connection, ConnectCarryTrafficDisconnect) {
  ASSERT_TRUE(connect_and_wait()) << app_.status_text;
  ConnectionHandle* handle = connected_handle(app_);
  uint16_t port = handle->port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(app_.status_text, "Protected · Browser System Proxy on 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(app_.status_is_error);
  EXPECT_TRUE(handle->system_proxy_set);
  EXPECT_EQ(handle->label, "Direct · 127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_NE(keyfile().find("mode='manual'"), std::string::npos);
  EXPECT_NE(keyfile().find("port=" + std::to_string(port) + "\n"), std::string::npos);
  // Connect saved the settings first.
  EXPECT_TRUE(std::filesystem::exists(home_.settings_file()));

  const std::string message(20000, 'k');
  EXPECT_EQ(socks_echo(port, message), message);
  EXPECT_TRUE(wait_until([&] { return handle->counters->bytes_down.load() >= message.size(); }));
  uint64_t up = handle->counters->bytes_up.load();
  uint64_t down = handle->counters->bytes_down.load();
  EXPECT_GE(up, message.size());

  // One second later the frame takes a sample of exactly what the counters say.
  clock_.advance(1s);
  update_state(app_);
  EXPECT_DOUBLE_EQ(app_.upload_rate, static_cast<double>(up) * 0.65);
  EXPECT_DOUBLE_EQ(app_.download_rate, static_cast<double>(down) * 0.65);
  EXPECT_FLOAT_EQ(app_.download_history.newest(), static_cast<float>(static_cast<double>(down) * 0.65));

  disconnect(app_);
  EXPECT_TRUE(is_disconnecting(app_));
  EXPECT_EQ(app_.status_text, "Disconnecting cleanly...");
  EXPECT_EQ(app_.upload_rate, 0.0);
  ASSERT_TRUE(frames_until([&] { return is_disconnected(app_); }));
  EXPECT_EQ(app_.status_text, "Disconnected · System proxy restored cleanly.");
  EXPECT_FALSE(app_.status_is_error);
  EXPECT_NE(keyfile().find("mode='none'"), std::string::npos);
  EXPECT_FALSE(port_accepts(port));
}

TEST_F(Connection, PortRules) {
  app_.sysproxy = false;
  uint16_t wanted = free_port();
  app_.port = "+" + std::to_string(wanted);
  ASSERT_TRUE(connect_and_wait()) << app_.status_text;
  EXPECT_EQ(connected_handle(app_)->port, wanted);
  EXPECT_EQ(app_.status_text, "Protected · Local SOCKS5/HTTP proxy on 127.0.0.1:" + std::to_string(wanted));
  EXPECT_FALSE(connected_handle(app_)->system_proxy_set);
  // Nothing touched the desktop proxy.
  EXPECT_EQ(keyfile(), "");

  // A port that is taken gives a free one, named in the status.
  UniqueFd occupier = std::move(*bind_loopback(0));
  uint16_t taken = local_address(occupier.get())->port();
  app_.port = std::to_string(taken);
  ASSERT_TRUE(connect_and_wait()) << app_.status_text;
  uint16_t got = connected_handle(app_)->port;
  EXPECT_NE(got, taken);
  EXPECT_EQ(app_.status_text, "Protected · Local SOCKS5/HTTP proxy on 127.0.0.1:" + std::to_string(got));
  EXPECT_EQ(socks_echo(got, "ping"), "ping");
}

TEST_F(Connection, ConnectWhileConnectedTearsTheOldProxyDownFirst) {
  uint16_t wanted = free_port();
  app_.port = std::to_string(wanted);
  ASSERT_TRUE(connect_and_wait()) << app_.status_text;
  ASSERT_EQ(connected_handle(app_)->port, wanted);
  StopFlag old_stop = connected_handle(app_)->stop;

  // The same port binds again only because the old listener was closed before the new bind,
  // and no disconnect texts show on the way.
  connect(app_);
  std::vector<std::string> seen{app_.status_text};
  ASSERT_TRUE(frames_until([&] {
    seen.push_back(app_.status_text);
    return !is_connecting(app_);
  }));
  ASSERT_NE(connected_handle(app_), nullptr) << app_.status_text;
  for (const std::string& text : seen) {
    EXPECT_EQ(text.find("Disconnect"), std::string::npos) << text;
  }
  EXPECT_TRUE(stop_raised(old_stop));
  EXPECT_EQ(connected_handle(app_)->port, wanted);
  EXPECT_EQ(app_.status_text, "Protected · Browser System Proxy on 127.0.0.1:" + std::to_string(wanted));
  EXPECT_EQ(socks_echo(wanted, "again"), "again");
  EXPECT_NE(keyfile().find("mode='manual'"), std::string::npos);
}

TEST_F(Connection, DirectoryEntries) {
  app_.sysproxy = false;
  // The link names a dead address; an online entry supplies the real server and its key.
  app_.uri = server_.key_for("127.0.0.1:1");
  app_.server_list.replace({
      ServerEntry{"live", "NL", "Netherlands", "Amsterdam", "127.0.0.1:" + std::to_string(server_.port()),
                  server_.pub_hex(), 3, true},
      ServerEntry{"badpub", "DE", "Germany", "Berlin", "127.0.0.1:2", std::string(63, 'a'), std::nullopt, true},
      ServerEntry{"soon", "FI", "Finland", "Helsinki", "", "", std::nullopt, false},
  });

  app_.server_id = "soon";
  connect(app_);
  EXPECT_TRUE(is_disconnected(app_));
  EXPECT_EQ(app_.status_text, "Finland (Helsinki) is provisioning soon.");
  EXPECT_TRUE(app_.status_is_error);

  app_.server_id = "live";
  ASSERT_TRUE(connect_and_wait()) << app_.status_text;
  EXPECT_EQ(connected_handle(app_)->label, "NL · Netherlands (Amsterdam)");
  EXPECT_EQ(socks_echo(connected_handle(app_)->port, "via entry"), "via entry");

  // An entry whose key does not decode, or no entry at all: the link's own server.
  for (const char* id : {"badpub", "missing"}) {
    SCOPED_TRACE(id);
    app_.server_id = id;
    ASSERT_TRUE(connect_and_wait()) << app_.status_text;
    EXPECT_EQ(connected_handle(app_)->label, "Direct · 127.0.0.1:1");
  }
}

TEST_F(Connection, ExitAddressThroughTheTunnel) {
  TraceServer trace(home_.path(), "fl=1\nip=203.0.113.9\nts=1\nloc=NL\n");
  ASSERT_TRUE(trace.ready());
  app_.sysproxy = false;
  app_.exit_trace_url = trace.url();
  ASSERT_TRUE(connect_and_wait()) << app_.status_text;
  ConnectionHandle* handle = connected_handle(app_);
  ASSERT_TRUE(wait_until([&] { return handle->exit_ip.peek().has_value(); }, 15s));
  EXPECT_EQ(handle->exit_ip.peek().value_or(""), "203.0.113.9 (NL)");
  EXPECT_GE(handle->counters->total_connections.load(), 1u);
}

// No server is contacted while connecting, so a key whose server is down still connects; the
// exit line must then say what the tunnels meet rather than that the tunnel is fine.
TEST_F(Connection, TheExitLineSaysWhenTheTunnelsFail) {
  TraceServer trace(home_.path(), "ip=203.0.113.9\nloc=NL\n");
  ASSERT_TRUE(trace.ready());
  const std::string closed_trace = "https://127.0.0.1:" + std::to_string(free_port()) + "/cdn-cgi/trace";
  const struct {
    const char* name;
    std::string key;
    std::string trace_url;
    std::string exit_line;
  } kCases[] = {
      {"the key's server is down", server_.key_for("127.0.0.1:" + std::to_string(free_port())), trace.url(),
       "cannot reach Kovra server"},
      {"the server is up, the trace is not", server_.key(), closed_trace, EXIT_IP_FALLBACK},
  };
  app_.sysproxy = false;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    app_.uri = c.key;
    app_.exit_trace_url = c.trace_url;
    ASSERT_TRUE(connect_and_wait()) << app_.status_text;
    ConnectionHandle* handle = connected_handle(app_);
    ASSERT_TRUE(wait_until([&] { return handle->exit_ip.peek().has_value(); }, 15s));
    EXPECT_EQ(handle->exit_ip.peek().value_or(""), c.exit_line);
  }
}

TEST_F(Connection, ClosingMidWayStillRestoresTheDesktopProxy) {
  // Closed while connecting: the worker switches the proxy on, finds nobody to tell and puts it
  // back, all before the exit returns and the process could end under it.
  uint16_t wanted = free_port();
  app_.port = std::to_string(wanted);
  connect(app_);
  ASSERT_TRUE(is_connecting(app_));
  on_exit(app_);
  EXPECT_TRUE(wait_for_connection_workers(std::chrono::milliseconds(0)));
  EXPECT_NE(keyfile().find("mode='none'"), std::string::npos) << keyfile();
  EXPECT_FALSE(port_accepts(wanted));

  // Closed while disconnecting: the disconnect worker has switched the proxy back.
  app_.uri = server_.key();
  ASSERT_TRUE(connect_and_wait()) << app_.status_text;
  ASSERT_NE(keyfile().find("mode='manual'"), std::string::npos);
  disconnect(app_);
  ASSERT_TRUE(is_disconnecting(app_));
  on_exit(app_);
  EXPECT_TRUE(wait_for_connection_workers(std::chrono::milliseconds(0)));
  EXPECT_NE(keyfile().find("mode='none'"), std::string::npos) << keyfile();
}

TEST_F(Connection, UndeliveredOutcomeTearsTheConnectionDown) {
  auto parsed = parse_access_key(server_.key());
  ASSERT_TRUE(parsed.ok());
  uint16_t wanted = free_port();
  auto [sender, receiver] = make_oneshot<ConnectOutcome>();
  EXPECT_FALSE(receiver.close().has_value());  // the window closed while connecting
  ConnectJob job{std::move(sender),
                 std::move(parsed.value()),
                 "Direct",
                 std::nullopt,
                 wanted,
                 true,
                 "https://127.0.0.1:1/cdn-cgi/trace",
                 &clock_};
  connect_worker(std::move(job));
  // The worker switched the desktop proxy on, found nobody to tell, and put everything back.
  EXPECT_NE(keyfile().find("mode='none'"), std::string::npos);
  EXPECT_FALSE(port_accepts(wanted));
}

}  // namespace
}  // namespace kovra::app
