#pragma once
// Running the real program from a test: child processes with a chosen environment, a virtual X
// display, a temporary folder, and the environment that keeps the program on this machine.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

extern char** environ;

namespace kovra::shell_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;  // nullopt removes a variable

inline fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

inline std::vector<std::string> environment_with(const Env& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) {
      out.push_back(entry);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      out.push_back(name + "=" + *value);
    }
  }
  return out;
}

inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// read_for reads `fd` until its end, a line feed when `one_line` (which is not kept), or the
// deadline: a child that neither ends nor prints cannot hold a test.
inline std::string read_for(int fd, std::chrono::milliseconds limit, bool one_line) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      break;
    }
    const ssize_t n = read(fd, buf, one_line ? 1 : sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || (one_line && buf[0] == '\n')) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// How a child's standard streams are wired.
struct Streams {
  bool collect = false;  // standard output and error into one pipe the test reads
  bool feed = false;     // standard input from a pipe the test holds open
};

// Child is a started program. Whatever path a test takes, the child does not outlive it: the
// destructor kills and reaps a child nobody waited for.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const Env& env, Streams streams) {
    std::vector<std::string> envp = environment_with(env);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envs = c_strings(envp);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (streams.collect) {
      if (pipe2(out, O_CLOEXEC) != 0) {
        std::abort();
      }
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    }
    if (streams.feed) {
      if (pipe2(in, O_CLOEXEC) != 0) {
        std::abort();
      }
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envs.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (streams.collect) {
      close(out[1]);
      output_ = out[0];
    }
    if (streams.feed) {
      close(in[0]);
      input_ = in[1];
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), output_(std::exchange(o.output_, -1)), input_(std::exchange(o.input_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      end();
      pid_ = std::exchange(o.pid_, -1);
      output_ = std::exchange(o.output_, -1);
      input_ = std::exchange(o.input_, -1);
    }
    return *this;
  }
  ~Child() { end(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // read_output reads the collected output to its end, for `limit` at most.
  std::string read_output(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string text = output_ >= 0 ? read_for(output_, limit, false) : std::string();
    if (output_ >= 0) {
      close(output_);
      output_ = -1;
    }
    return text;
  }

  // first_line reads the collected output up to its first line feed, for `limit` at most.
  std::string first_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return output_ >= 0 ? read_for(output_, limit, true) : std::string();
  }

  void close_input() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
  }

  // wait_exit waits up to `limit` for the child and returns its exit code (-1: still running or
  // ended by a signal).
  int wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (pid_ <= 0 || !kovra::test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                                              std::chrono::milliseconds(20))) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void end() {
    close_input();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ >= 0) {
      close(output_);
      output_ = -1;
    }
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
};

struct Output {
  int status = -1;
  std::string text;
};

// run runs a program that is expected to end by itself within `limit`, and returns its exit code
// with its output and errors. One still running then is killed, and its status is -1.
inline Output run(std::vector<std::string> argv, const Env& env,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Child child(std::move(argv), env, Streams{.collect = true});
  if (!child.started()) {
    return {};
  }
  Output out;
  out.text = child.read_output(limit);
  out.status = child.wait_exit(std::chrono::seconds(1));
  return out;
}

// VirtualDisplay is an Xvfb server on a display number it picks itself. It keeps running when
// its last client leaves (-noreset), so one display serves every run of a test.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe2(fds, 0) != 0) {
      std::abort();
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    server_ = Child(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x900x24", "-nolisten", "tcp", "-noreset"},
        {}, Streams{});
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) {
      name_ = ":" + number;
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() {
    if (server_.started()) {
      kill(server_.pid(), SIGTERM);
      server_.wait_exit(std::chrono::seconds(5));
    }
  }
  const std::string& name() const { return name_; }

 private:
  Child server_;
  std::string name_;
};

using kovra::test::TempDir;

inline std::string asan_options_without_leak_check() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string(options != nullptr && *options != '\0' ? std::string(options) + ":" : "") + "detect_leaks=0";
}

// tsan_options_with_library_suppressions keeps ThreadSanitizer's checks on the program's own
// code: the system's GLib, GIO, libsecret and Mesa are not instrumented, so their threads' hand-offs
// would show up as races and fail a sanitised run.
inline std::string tsan_options_with_library_suppressions() {
  const fs::path file = build_dir() / "kovra-program.tsan-suppressions";
  // Written whole under a private name, then renamed, for tests that start at the same time.
  const fs::path part = file.string() + "." + std::to_string(getpid());
  std::ofstream(part) << "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libsecret-1.so\nrace:swrast_dri.so\n";
  std::error_code ec;
  fs::rename(part, file, ec);
  const char* options = std::getenv("TSAN_OPTIONS");
  return std::string(options != nullptr && *options != '\0' ? std::string(options) + ":" : "") +
         "suppressions=" + file.string();
}

// program_env is the program's environment: `home` as HOME, no secret store to reach, Mesa's
// software OpenGL, and every HTTPS download sent to a closed local port, so nothing leaves the
// machine.
inline Env program_env(const fs::path& home, const std::string& display) {
  return Env{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"DISPLAY", display},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"SDL_VIDEODRIVER", "x11"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus"},
      {"ALL_PROXY", "http://127.0.0.1:9"},
      {"all_proxy", "http://127.0.0.1:9"},
      {"https_proxy", "http://127.0.0.1:9"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},
      // Under the address sanitizer the system's OpenGL and X libraries keep allocations until
      // the process ends; the program's own code is leak-checked by the headless frame tests.
      {"ASAN_OPTIONS", asan_options_without_leak_check()},
      {"TSAN_OPTIONS", tsan_options_with_library_suppressions()},
  };
}

// allow_undecorated_windows creates the atom for decoration hints on a display without a window
// manager (which would have made it): only an existing atom is used to ask for a window without
// decorations.
inline bool allow_undecorated_windows(const Env& env) {
  return run({"xprop", "-root", "-f", "_MOTIF_WM_HINTS", "32c", "-set", "_MOTIF_WM_HINTS", "0"}, env).status == 0;
}

// find_window waits up to `limit` for a window named exactly `name` and returns its id ("" when
// none appeared).
inline std::string find_window(const Env& env, const std::string& name, std::chrono::milliseconds limit) {
  std::string id;
  kovra::test::wait_until(
      [&] {
        const Output found = run({"xdotool", "search", "--name", "^" + name + "$"}, env);
        if (found.status == 0 && !found.text.empty()) {
          id = found.text.substr(0, found.text.find('\n'));
        }
        return !id.empty();
      },
      limit, std::chrono::milliseconds(50));
  return id;
}

// click_close_button presses the close button at the right end of the program's title bar.
inline bool click_close_button(const Env& env, const std::string& window) {
  if (run({"xdotool", "mousemove", "--window", window, "413", "19"}, env).status != 0) {
    return false;
  }
  // The pointer arrives in one frame and presses in a later one, as a hand would do it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return run({"xdotool", "click", "1"}, env).status == 0;
}

}  // namespace kovra::shell_test
