// The desktop proxy switch against the real gsettings (keyfile backend under a temporary HOME),
// the bypass list's pieces, and the child-process helpers it runs on.

#include <fcntl.h>

#include <csignal>

#include <gtest/gtest.h>

#include "app/child_process.hpp"
#include "app/client_app.hpp"
#include "app/system_proxy.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

size_t inheritable_fds_above_stderr() {
  size_t n = 0;
  for (const int fd : kovra::test::open_fds()) {
    const int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ++n;
    }
  }
  return n;
}

std::string gsettings_get(const char* schema, const char* key) {
  auto out = run_and_collect({"gsettings", "get", schema, key}, StderrMode::Discard);
  return out ? out->out : std::string("<not run>");
}

TEST(SystemProxy, OnThenOffThroughGsettings) {
  kovra::test::TempHome home;
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::path keyfile = home.path() / ".config" / "glib-2.0" / "settings" / "keyfile";

  EXPECT_TRUE(set_system_proxy(true, 18080));
  std::string on = kovra::test::read_file(keyfile);
  EXPECT_NE(on.find("[system/proxy]\nmode='manual'\n"), std::string::npos) << on;
  EXPECT_NE(on.find("host='127.0.0.1'\n"), std::string::npos) << on;
  EXPECT_NE(on.find("port=18080\n"), std::string::npos) << on;
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'\n");

  EXPECT_TRUE(set_system_proxy(false, 0));
  std::string off = kovra::test::read_file(keyfile);
  EXPECT_NE(off.find("mode='none'\n"), std::string::npos) << off;
  // Only the mode changes when switching off; the socks values stay as they were.
  EXPECT_NE(off.find("port=18080\n"), std::string::npos) << off;
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'\n");
}

TEST(SystemProxy, MissingGsettings) {
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path == nullptr ? "" : old_path;
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(set_system_proxy(true, 1080));  // nothing was switched on, so nothing to restore
  EXPECT_FALSE(set_system_proxy(false, 0));
  setenv("PATH", saved.c_str(), 1);
}

TEST(SplitBypassList, Cases) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } kCases[] = {
      {"", {}},
      {" ,; ", {}},
      {"a.example", {"a.example"}},
      {"a.example, b.example;c.example d.example", {"a.example", "b.example", "c.example", "d.example"}},
      {"\ta.example\t,,b.example\n", {"a.example", "b.example"}},
      {"10.0.0.0/8;;;localhost", {"10.0.0.0/8", "localhost"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_bypass_list(c.text), c.pieces);
  }
}

TEST(ChildProcess, RunAndCollect) {
  size_t fds_before = kovra::test::open_fd_count();
  // Standard input is empty, output and errors are kept apart, and the exit code comes back.
  auto r = run_and_collect({"sh", "-c", "cat; printf 'out'; printf 'err' >&2; exit 3"}, StderrMode::Collect);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  ASSERT_TRUE(r->exit.code.has_value());
  EXPECT_EQ(*r->exit.code, 3);
  EXPECT_FALSE(r->exit.success());

  auto discarded = run_and_collect({"sh", "-c", "printf 'x' >&2; printf 'y'"}, StderrMode::Discard);
  ASSERT_TRUE(discarded.ok());
  EXPECT_EQ(discarded->out, "y");
  EXPECT_EQ(discarded->err, "");
  EXPECT_TRUE(discarded->exit.success());

  // Arguments reach the program unchanged, with no shell between.
  auto args = run_and_collect({"printf", "%s|", "a b", "$HOME", ";x"}, StderrMode::Discard);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->out, "a b|$HOME|;x|");

  // A large output on both streams at once does not wedge the reader.
  auto big =
      run_and_collect({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, StderrMode::Collect);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 300000u);

  // Each stream holds at most MAX_CHILD_OUTPUT; an endless one fails the run and ends the child.
  const std::string limit = std::to_string(MAX_CHILD_OUTPUT);
  auto full = run_and_collect({"head", "-c", limit, "/dev/zero"}, StderrMode::Discard);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->out.size(), MAX_CHILD_OUTPUT);
  EXPECT_FALSE(
      run_and_collect({"head", "-c", std::to_string(MAX_CHILD_OUTPUT + 1), "/dev/zero"}, StderrMode::Discard).ok());
  EXPECT_FALSE(run_and_collect({"cat", "/dev/zero"}, StderrMode::Discard).ok());
  EXPECT_FALSE(run_and_collect({"sh", "-c", "cat /dev/zero >&2"}, StderrMode::Collect).ok());

  // Only the three standard descriptors reach the child.
  auto inherited = run_and_collect({"sh", "-c", "ls /proc/self/fd | wc -l"}, StderrMode::Discard);
  ASSERT_TRUE(inherited.ok());
  // 0, 1, 2, ls's own directory handle, and whatever the test runner handed us without
  // close-on-exec; none of the pipes opened for this child.
  EXPECT_EQ(static_cast<size_t>(std::stoi(inherited->out)), 4 + inheritable_fds_above_stderr());

  // The program ignores SIGPIPE; the programs it starts get the default back.
  void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
  auto ignored = run_and_collect({"grep", "^SigIgn:", "/proc/self/status"}, StderrMode::Discard);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(ignored.ok());
  const unsigned long long mask = std::stoull(ignored->out.substr(ignored->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << ignored->out;

  EXPECT_FALSE(run_and_collect({"kovra-no-such-program"}, StderrMode::Discard).ok());
  EXPECT_FALSE(run_and_wait({"kovra-no-such-program"}).ok());
  EXPECT_FALSE(start_program({"kovra-no-such-program"}).ok());
  EXPECT_EQ(kovra::test::open_fd_count(), fds_before);
}

TEST(ChildProcess, RunAndWaitAndStart) {
  auto r = run_and_wait({"sh", "-c", "exit 7"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code.value_or(-1), 7);
  auto killed = run_and_wait({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->code.has_value());

  kovra::test::TempHome home;
  std::filesystem::path marker = home.path() / "started";
  ASSERT_TRUE(start_program({"touch", marker.string()}).ok());
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    usleep(2000);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kovra::app
