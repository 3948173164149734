// The tunnel-fixture program, run as a child process: a server fixture, a proxy fixture in front
// of it, a stream through both, and both ending when told to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

extern char** environ;

namespace kovra {
namespace {

using namespace std::chrono_literals;

std::string fixture_path() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
  return dir.substr(0, dir.rfind('/') + 1) + "tunnel-fixture";
}

// Fixture is one running tunnel-fixture with a pipe on its standard input and output.
class Fixture {
 public:
  explicit Fixture(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = fixture_path();
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copies = args;
    for (auto& a : copies) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
  }
  ~Fixture() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // first_line reads the child's first line, or what came of it within `limit`: a child that
  // never prints fails the test instead of hanging it.
  std::string first_line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c;
    const auto left = [&] {
      return std::max(
          0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    while (wait_readable(stdout_.get(), left()) && read(stdout_.get(), &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    return line;
  }
  void close_stdin() { stdin_.reset(); }
  void terminate() { kill(pid_, SIGTERM); }
  void signal(int number) { kill(pid_, number); }
  // wait_exit returns the exit status, or -1 when the child is still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit = 5s) {
    int status = 0;
    if (!test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
};

TEST(TunnelFixture, ServerAndProxyCarryAStreamAndEndWhenTold) {
  if (access(fixture_path().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "tunnel-fixture is not built";
  }
  test::LoopbackService echo(test::echo_connection);

  Fixture server({"--psk", std::string(64, 'a')});
  const std::string key = server.first_line();
  ASSERT_EQ(key.rfind("kovra://127.0.0.1:", 0), 0u) << key;
  EXPECT_NE(key.find("&psk=" + std::string(64, 'a')), std::string::npos);

  Fixture proxy({"--client", key, "--listen", "127.0.0.1:0"});
  const std::string listening = proxy.first_line();
  ASSERT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
  const auto port = parse_port(listening.substr(listening.rfind(':') + 1));
  ASSERT_TRUE(port.has_value());

  UniqueFd client = test::connect_loopback(*port);
  const uint16_t target = echo.port();
  const std::string request = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                              static_cast<char>(target >> 8) + static_cast<char>(target & 0xFF);
  ASSERT_TRUE(test::send_text(client.get(), request));
  EXPECT_EQ(test::read_n(client.get(), 12), std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  ASSERT_TRUE(test::send_text(client.get(), "through two processes"));
  EXPECT_EQ(test::read_n(client.get(), 21), "through two processes");
  client.reset();

  proxy.terminate();
  EXPECT_EQ(proxy.wait_exit(), 0);
  server.close_stdin();
  EXPECT_EQ(server.wait_exit(), 0);
}

// socks_to opens a stream through the proxy fixture on `proxy_port` to 127.0.0.1:`target`.
UniqueFd socks_to(uint16_t proxy_port, uint16_t target) {
  UniqueFd client = test::connect_loopback(proxy_port);
  const std::string request = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                              static_cast<char>(target >> 8) + static_cast<char>(target & 0xFF);
  EXPECT_TRUE(test::send_text(client.get(), request));
  EXPECT_EQ(test::read_n(client.get(), 12), std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  return client;
}

// Fixtures is a server fixture and a proxy fixture in front of it.
struct Fixtures {
  Fixture server{{"--psk", std::string(64, 'a')}};
  std::string key = server.first_line();
  std::optional<Fixture> proxy;
  uint16_t port = 0;

  Fixtures() {
    EXPECT_EQ(key.rfind("kovra://127.0.0.1:", 0), 0u) << key;
    proxy.emplace(std::vector<std::string>{"--client", key, "--listen", "127.0.0.1:0"});
    const std::string listening = proxy->first_line();
    EXPECT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
    port = parse_port(listening.substr(listening.rfind(':') + 1)).value_or(0);
  }
};

TEST(TunnelFixture, StreamsOutlastTheProxyAndTheServerBeingStoppedAndContinued) {
  // A stopped and continued process sees its waiting calls interrupted, as a debugger, Ctrl+Z or
  // a suspended session does to it; the streams it carries must not end because of it.
  if (access(fixture_path().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "tunnel-fixture is not built";
  }
  test::LoopbackService echo(test::echo_connection);
  Fixtures f;
  ASSERT_NE(f.port, 0);
  std::vector<UniqueFd> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(socks_to(f.port, echo.port()));
    ASSERT_TRUE(test::send_text(streams.back().get(), "before"));
    EXPECT_EQ(test::read_n(streams.back().get(), 6), "before");
  }
  for (Fixture* paused : {&*f.proxy, &f.server}) {
    paused->signal(SIGSTOP);
    std::this_thread::sleep_for(200ms);
    paused->signal(SIGCONT);
    for (size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string text = paused == &f.server ? "after the server's pause" : "after the proxy's pause";
      ASSERT_TRUE(test::send_text(streams[i].get(), text));
      EXPECT_EQ(test::read_n(streams[i].get(), text.size()), text);
    }
  }
}

}  // namespace
}  // namespace kovra
