// The real program in a real window on a virtual X display (Xvfb with Mesa's software OpenGL):
// the window's name, size, missing decorations, icon and background, the close button, and the
// error without a display.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/icon.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;  // nullopt removes a variable

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::vector<std::string> environment_with(const Env& changes) {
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

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Child is a started program whose standard output and error are collected through a pipe.
struct Child {
  pid_t pid = -1;
  int output = -1;
};

Child spawn(std::vector<std::string> argv, const Env& env, bool collect) {
  std::vector<std::string> envp = environment_with(env);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envs = c_strings(envp);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (collect) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  }
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envs.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (collect) {
    close(fds[1]);
    child.output = fds[0];
  }
  return child;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// wait_exit waits up to `limit` for the child and returns its exit code (-1: still running or
// killed by a signal).
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Output {
  int status = -1;
  std::string text;
};

Output run(std::vector<std::string> argv, const Env& env) {
  Child child = spawn(std::move(argv), env, true);
  if (child.pid < 0) {
    return {};
  }
  Output out;
  out.text = read_all(child.output);
  out.status = wait_exit(child.pid, std::chrono::seconds(30));
  return out;
}

// VirtualDisplay is an Xvfb server on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe2(fds, 0) != 0) {
      std::abort();
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    Child child = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x900x24", "-nolisten", "tcp", "-noreset"},
                        {}, false);
    close(fds[1]);
    pid_ = child.pid;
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
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "kovra-shell-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path_ = pattern;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string asan_options_without_leak_check() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string(options != nullptr && *options != '\0' ? std::string(options) + ":" : "") + "detect_leaks=0";
}

// The program's environment: a temporary HOME, no secret store to reach, Mesa's software
// OpenGL, and every HTTPS download sent to a closed local port, so nothing leaves the machine.
Env program_env(const TempHome& home, const std::string& display) {
  return Env{
      {"HOME", home.path().string()},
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
  };
}

int field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

TEST(Window, OpensUndecoratedAtItsSizeAndClosesFromItsTitleBar) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  const Env env = program_env(home, display.name());
  // A window manager would have created the atom for decoration hints; the bare server has none,
  // and only an existing atom is used to ask for a window without decorations.
  ASSERT_EQ(run({"xprop", "-root", "-f", "_MOTIF_WM_HINTS", "32c", "-set", "_MOTIF_WM_HINTS", "0"}, env).status, 0);
  Child program = spawn({(build_dir() / "kovra").string()}, env, false);
  ASSERT_GT(program.pid, 0);

  std::string window;
  for (int i = 0; i < 300 && window.empty(); ++i) {
    const Output found = run({"xdotool", "search", "--name", "^Kovra$"}, env);
    if (found.status == 0 && !found.text.empty()) {
      window = found.text.substr(0, found.text.find('\n'));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(window.empty()) << "no window named Kovra appeared";
  const Output info = run({"xwininfo", "-id", window}, env);
  ASSERT_EQ(info.status, 0) << info.text;
  EXPECT_EQ(field(info.text, "Width: "), 440);
  EXPECT_EQ(field(info.text, "Height: "), 725);
  const int left = field(info.text, "Absolute upper-left X: ");
  const int top = field(info.text, "Absolute upper-left Y: ");

  // Borderless: the window asks the window manager for no decorations at all.
  const Output hints = run({"xprop", "-id", window, "_MOTIF_WM_HINTS"}, env);
  EXPECT_NE(hints.text.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints.text;
  // The 64 × 64 icon is set.
  const Output icon = run({"xprop", "-id", window, "_NET_WM_ICON"}, env);
  EXPECT_NE(icon.text.find("Icon (64 x 64)"), std::string::npos) << icon.text.substr(0, 200);

  // Below the status line the central panel shows the window fill (7, 11, 20). The first frames
  // may take a while under a slow (sanitised, software-rendered) build, so look again until then.
  const fs::path shot = build_dir() / "kovra-window.png";
  const std::string crop = "1x1+" + std::to_string(left + 30) + "+" + std::to_string(top + 700);
  Output pixel;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(run({"import", "-window", "root", shot.string()}, env).status, 0);
    pixel = run({"convert", shot.string(), "-crop", crop, "-depth", "8", "txt:-"}, env);
    if (pixel.text.find("(7,11,20)") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_NE(pixel.text.find("(7,11,20)"), std::string::npos) << pixel.text;

  // The close button sits at the right end of the title bar.
  ASSERT_EQ(run({"xdotool", "mousemove", "--window", window, "413", "19"}, env).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(run({"xdotool", "click", "1"}, env).status, 0);
  const int status = wait_exit(program.pid, std::chrono::seconds(20));
  if (status == -1) {
    kill(program.pid, SIGKILL);
    waitpid(program.pid, nullptr, 0);
  }
  EXPECT_EQ(status, 0);
}

TEST(Window, WithoutADisplayOrOpenGlItSaysWhyAndFails) {
  TempHome home;
  Env no_display = program_env(home, "");
  no_display["DISPLAY"] = std::nullopt;
  // SDL's dummy video driver has no OpenGL, so the window itself cannot be made.
  Env no_gl = program_env(home, "");
  no_gl["SDL_VIDEODRIVER"] = "dummy";
  for (const Env& env : {no_display, no_gl}) {
    const Output out = run({(build_dir() / "kovra").string()}, env);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.text.rfind("Error: ", 0), 0u) << out.text;
    EXPECT_EQ(out.text.find('\n'), out.text.size() - 1) << out.text;
  }
}

TEST(WindowIcon, ShieldOnTransparency) {
  const std::vector<uint8_t> icon = kovra::ui::window_icon_rgba();
  ASSERT_EQ(icon.size(), 64u * 64u * 4u);
  auto pixel = [&](int x, int y) { return &icon[(static_cast<size_t>(y) * 64 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);      // corners are transparent
  EXPECT_EQ(pixel(63, 63)[3], 0);
  const uint8_t* centre = pixel(32, 32);  // the diamond is ACCENT
  EXPECT_EQ(centre[0], 64);
  EXPECT_EQ(centre[1], 240);
  EXPECT_EQ(centre[2], 198);
  EXPECT_EQ(centre[3], 255);
  const uint8_t* body = pixel(32, 45);  // between diamond and outline: ACCENT_FILL
  EXPECT_EQ(body[0], 14);
  EXPECT_EQ(body[1], 54);
  EXPECT_EQ(body[2], 52);
  EXPECT_EQ(body[3], 255);
}

}  // namespace
