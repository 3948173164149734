// The real program in a real window on a virtual X display (Xvfb with Mesa's software OpenGL):
// the window's name, size, missing decorations, icon and background, the close button (also while
// connecting, with a slow or stuck gsettings), partial repaints against whole ones, lines on whole
// pixels, a directory in four scripts, Paste from the X clipboard, what it leaves behind without a
// session bus, and the error without a display.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "program_harness.hpp"
#include "ui/icon.hpp"
#include "ui/palette.hpp"

namespace {

using namespace kovra::shell_test;

int field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

// ProgramWindow is the real program with its window up, on a private display with a fresh HOME.
// The program is ended before its HOME and display go.
struct ProgramWindow {
  VirtualDisplay display;
  TempDir home;
  Env env;
  Child program;
  std::string window;
};

// open_program_window starts the program with `changes` made to its usual environment.
void open_program_window(ProgramWindow& shown, const Env& changes = {}) {
  ASSERT_FALSE(shown.display.name().empty()) << "Xvfb did not start";
  shown.env = program_env(shown.home.path(), shown.display.name());
  for (const auto& [name, value] : changes) {
    shown.env[name] = value;
  }
  ASSERT_TRUE(allow_undecorated_windows(shown.env));
  shown.program = Child({(build_dir() / "kovra").string()}, shown.env, Streams{});
  ASSERT_TRUE(shown.program.started());
  shown.window = find_window(shown.env, "Kovra", std::chrono::seconds(15));
  ASSERT_FALSE(shown.window.empty()) << "no window named Kovra appeared";
}

TEST(Window, OpensUndecoratedAtItsSizeAndClosesFromItsTitleBar) {
  ProgramWindow shown;
  ASSERT_NO_FATAL_FAILURE(open_program_window(shown));
  const Env& env = shown.env;
  Child& program = shown.program;
  const std::string& window = shown.window;

  const Output info = run({"xwininfo", "-id", window}, env);
  ASSERT_EQ(info.status, 0) << info.text;
  EXPECT_EQ(field(info.text, "Width: "), 440);
  EXPECT_EQ(field(info.text, "Height: "), 725);
  const int left = field(info.text, "Absolute upper-left X: ");
  const int top = field(info.text, "Absolute upper-left Y: ");

  // The window is named before the shell has set its hints and icon, so a loaded machine may
  // need a few looks.
  const auto property_shows = [&](const char* property, const char* expected) {
    Output out;
    kovra::test::wait_until(
        [&] {
          out = run({"xprop", "-id", window, property}, env);
          return out.text.find(expected) != std::string::npos;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    return out;
  };
  // Borderless: the window asks the window manager for no decorations at all.
  const Output hints = property_shows("_MOTIF_WM_HINTS", "= 0x2, 0x0, 0x0");
  EXPECT_NE(hints.text.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints.text;
  // The 64 × 64 icon is set.
  const Output icon = property_shows("_NET_WM_ICON", "Icon (64 x 64)");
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

  ASSERT_TRUE(click_close_button(env, window));
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(20)), 0);
}

// The number of pixels in which two pictures differ (-1: they could not be compared).
long pixels_differing(const Env& env, const fs::path& a, const fs::path& b) {
  const Output out = run({"compare", "-metric", "AE", a.string(), b.string(), "null:"}, env);
  if (out.status != 0 && out.status != 1) {
    return -1;
  }
  return std::atol(out.text.c_str());
}

// settled_shot takes pictures of the window until two in a row are the same (the frames that
// follow an input have been painted) and leaves the last in `file`. A window that is not on screen
// yet cannot be taken: it is looked at again.
bool settled_shot(const Env& env, const std::string& window, const fs::path& file) {
  const fs::path previous = file.string() + ".previous.png";
  bool have_previous = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // import waits for ever on a window that went away with its program.
    if (run({"timeout", "5", "import", "-window", window, file.string()}, env).status != 0) {
      have_previous = false;
      continue;
    }
    if (have_previous && pixels_differing(env, previous, file) == 0) {
      return true;
    }
    fs::rename(file, previous);
    have_previous = true;
  }
  return false;
}

// The window repaints only what changed and keeps the rest of its last picture: what it then shows
// must be exactly what painting the whole window shows. Each click changes part of the window (a
// button's text inside a card, then the page below the tabs, then the page again in a resized
// window); moving the window away and back makes it paint itself whole.
TEST(Window, RepaintingWhatChangedShowsWhatAWholeRepaintShows) {
  ProgramWindow shown;
  ASSERT_NO_FATAL_FAILURE(open_program_window(shown));
  const Env& env = shown.env;
  const TempDir& home = shown.home;
  Child& program = shown.program;
  const std::string& window = shown.window;
  const Output info = run({"xwininfo", "-id", window}, env);
  const int left = field(info.text, "Absolute upper-left X: ");
  const int top = field(info.text, "Absolute upper-left Y: ");

  const fs::path before = home.path() / "before.png";
  const fs::path changed = home.path() / "changed.png";
  const fs::path whole = home.path() / "whole.png";
  ASSERT_TRUE(settled_shot(env, window, before));
  struct Click {
    const char* what;
    int x;
    int y;
  };
  // The last click comes after the window has grown: the picture it keeps must be of the new size.
  for (const Click& click : {Click{"the Show button", 397, 500}, Click{"the Servers tab", 168, 61},
                             Click{"the Connect tab of a larger window", 60, 61}}) {
    SCOPED_TRACE(click.what);
    if (click.x == 60) {
      ASSERT_EQ(run({"xdotool", "windowsize", window, "520", "800"}, env).status, 0);
      ASSERT_TRUE(settled_shot(env, window, before));
    }
    ASSERT_EQ(
        run({"xdotool", "mousemove", "--window", window, std::to_string(click.x), std::to_string(click.y)}, env).status,
        0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(run({"xdotool", "click", "1"}, env).status, 0);
    ASSERT_TRUE(settled_shot(env, window, changed));
    EXPECT_GT(pixels_differing(env, before, changed), 20) << "the click changed nothing on screen";

    for (const int x : {left + 7, left}) {
      ASSERT_EQ(run({"xdotool", "windowmove", window, std::to_string(x), std::to_string(top)}, env).status, 0);
    }
    ASSERT_TRUE(settled_shot(env, window, whole));
    EXPECT_EQ(pixels_differing(env, changed, whole), 0);
    fs::rename(whole, before);
  }

  ASSERT_EQ(run({"xdotool", "windowsize", window, "440", "725"}, env).status, 0);  // the close button's place
  ASSERT_TRUE(settled_shot(env, window, before));
  ASSERT_TRUE(click_close_button(env, window));
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(20)), 0);
}

// Picture is a screenshot of the window as rows of RGB bytes.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;

  kovra::ui::Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {static_cast<uint8_t>(rgb[i]), static_cast<uint8_t>(rgb[i + 1]), static_cast<uint8_t>(rgb[i + 2])};
  }
  // count is how many pixels of the area x0..x1 × y0..y1 (half open) satisfy `test`.
  template <class F>
  int count(int x0, int y0, int x1, int y1, F&& test) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        n += test(at(x, y)) ? 1 : 0;
      }
    }
    return n;
  }
};

// settled_picture is settled_shot read back as pixels; empty when the window did not settle.
Picture settled_picture(const Env& env, const std::string& window, const fs::path& file) {
  Picture p;
  if (!settled_shot(env, window, file)) {
    return p;
  }
  const Output size = run({"identify", "-format", "%w %h", file.string()}, env);
  const Output rgb = run({"convert", file.string(), "-depth", "8", "rgb:-"}, env);
  if (size.status != 0 || rgb.status != 0 || std::sscanf(size.text.c_str(), "%d %d", &p.width, &p.height) != 2 ||
      rgb.text.size() != static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3) {
    return Picture{};
  }
  p.rgb = rgb.text;
  return p;
}

bool click_at(const Env& env, const std::string& window, int x, int y) {
  if (run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y)}, env).status != 0) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return run({"xdotool", "click", "1"}, env).status == 0;
}

using kovra::ui::Palette;

// One-point lines fall on whole pixels: the window's border is CARD_STROKE on the outermost pixels
// all round, and the traffic strip's outline STRIP_STROKE one pixel wide over its fill.
TEST(Window, BorderAndStripOutlineAreOnWholePixelsInThePalette) {
  ProgramWindow shown;
  ASSERT_NO_FATAL_FAILURE(open_program_window(shown));
  const Picture p = settled_picture(shown.env, shown.window, shown.home.path() / "connect.png");
  ASSERT_EQ(p.width, 440);
  ASSERT_EQ(p.height, 725);
  for (const int y : {60, 362, 700}) {
    EXPECT_EQ(p.at(0, y), Palette::CARD_STROKE) << y;
    EXPECT_EQ(p.at(439, y), Palette::CARD_STROKE) << y;
  }
  for (const int x : {40, 220, 400}) {
    EXPECT_EQ(p.at(x, 0), Palette::CARD_STROKE) << x;
    EXPECT_EQ(p.at(x, 724), Palette::CARD_STROKE) << x;
  }
  EXPECT_NE(p.at(1, 362), Palette::CARD_STROKE);

  // The strip's top edge: the outline's one row, the fill right below it, the bottom edge 31 rows
  // further down.
  int top = -1;
  for (int y = 200; y < 650 && top < 0; ++y) {
    if (p.at(220, y) == Palette::STRIP_STROKE && p.at(220, y + 1) == Palette::STRIP_FILL) {
      top = y;
    }
  }
  ASSERT_GE(top, 0) << "no strip outline one pixel high";
  EXPECT_NE(p.at(220, top - 1), Palette::STRIP_STROKE);
  EXPECT_EQ(p.at(220, top + 30), Palette::STRIP_FILL);
  EXPECT_EQ(p.at(220, top + 31), Palette::STRIP_STROKE);
  EXPECT_NE(p.at(220, top + 32), Palette::STRIP_STROKE);
  int left = -1;
  for (int x = 0; x < 60 && left < 0; ++x) {
    if (p.at(x, top + 16) == Palette::STRIP_STROKE && p.at(x + 1, top + 16) == Palette::STRIP_FILL) {
      left = x;
    }
  }
  EXPECT_GE(left, 0) << "no strip outline one pixel wide";

  ASSERT_TRUE(click_close_button(shown.env, shown.window));
  EXPECT_EQ(shown.program.wait_exit(std::chrono::seconds(20)), 0);
}

// A server directory with Polish, Russian, Greek and Japanese names, handed out by a stand-in curl
// first on PATH: the Servers page shows a card for each (the glyphs themselves are checked on
// the frames' draw lists; the picture is kept for a look).
TEST(Window, ServersPageShowsADirectoryInFourScripts) {
  TempDir bin;
  const fs::path directory = bin.path() / "directory.json";
  {
    std::ofstream out(directory);
    const std::string pub(64, 'a');
    out << "{\"servers\":[";
    const char* names[][4] = {{"pl", "PL", "Polska", "Łódź — Źdźbło, gęślą jaźń"},
                              {"ru", "RU", "Россия", "Москва — Щёлково"},
                              {"gr", "GR", "Ελλάδα", "Αθήνα — Θεσσαλονίκη"},
                              {"jp", "JP", "日本", "東京 — 大阪"}};
    for (size_t i = 0; i < std::size(names); ++i) {
      out << (i > 0 ? "," : "") << "{\"id\":\"" << names[i][0] << "\",\"code\":\"" << names[i][1] << "\",\"country\":\""
          << names[i][2] << "\",\"city\":\"" << names[i][3] << "\",\"host\":\"127.0.0.1:9\",\"pub\":\"" << pub
          << "\",\"status\":\"online\"}";
    }
    out << "]}";
  }
  {
    std::ofstream out(bin.path() / "curl");
    out << "#!/bin/sh\nfor a; do last=$a; done\ncase \"$last\" in */api/servers) exec cat '" << directory.string()
        << "' ;; esac\nexit 7\n";
  }
  fs::permissions(bin.path() / "curl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ProgramWindow shown;
  ASSERT_NO_FATAL_FAILURE(
      open_program_window(shown, Env{{"PATH", bin.path().string() + ":" + (path != nullptr ? path : "")}}));
  ASSERT_TRUE(click_at(shown.env, shown.window, 168, 61));  // the Servers tab

  // Cards are outlined in CARD_STROKE (the key's own, selected, in ACCENT): each entry's card
  // crosses the middle column twice. The three built-in entries give way to the four.
  const fs::path shot = build_dir() / "kovra-servers-four-scripts.png";
  int card_edges = 0;
  for (int i = 0; i < 40 && card_edges != 8; ++i) {
    const Picture p = settled_picture(shown.env, shown.window, shot);
    ASSERT_EQ(p.width, 440);
    card_edges = p.count(220, 90, 221, 720, [](kovra::ui::Rgb c) { return c == Palette::CARD_STROKE; });
  }
  EXPECT_EQ(card_edges, 8) << "see " << shot;

  ASSERT_TRUE(click_close_button(shown.env, shown.window));
  EXPECT_EQ(shown.program.wait_exit(std::chrono::seconds(20)), 0);
}

// Paste with a clipboard text of no characters stores an empty key and says it pasted; with no
// text on the clipboard at all it says so as an error and keeps the key.
TEST(Window, PasteTakesAnEmptyClipboardTextButNotAnEmptyClipboard) {
  ProgramWindow shown;
  const fs::path settings = shown.home.path() / ".config" / "Kovra" / "config.ini";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "uri=kovra://127.0.0.1:9?pub=" << std::string(64, '1') << "&psk=" << std::string(64, '2')
                          << "\nsysproxy=0\n";
  ASSERT_NO_FATAL_FAILURE(open_program_window(shown));
  const Env& env = shown.env;
  const auto shot = [&](const char* name) { return settled_picture(env, shown.window, shown.home.path() / name); };
  const auto is_danger = [](kovra::ui::Rgb c) { return c.r > 150 && c.r > c.g + 60; };
  const auto status_errors = [&](const Picture& p) { return p.count(24, 645, 416, 668, is_danger); };
  const auto clipboard_owned = [&] {
    return run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, env).status == 0;
  };
  const Picture before = shot("before.png");
  ASSERT_EQ(before.width, 440);

  {
    Child owner({"xclip", "-selection", "clipboard", "-quiet", "-i", "/dev/null"}, env, Streams{.collect = true});
    ASSERT_TRUE(owner.started());
    kovra::test::wait_until(clipboard_owned, std::chrono::seconds(5), std::chrono::milliseconds(50));
    ASSERT_TRUE(clipboard_owned());
    ASSERT_TRUE(click_at(env, shown.window, 355, 501));  // Paste
    const Picture pasted = shot("pasted.png");
    ASSERT_EQ(pasted.width, 440);
    EXPECT_EQ(status_errors(pasted), 0);
    // The location line no longer names the key's server.
    int changed = 0;
    for (int y = 92; y < 118; ++y) {
      for (int x = 70; x < 360; ++x) {
        changed += before.at(x, y) == pasted.at(x, y) ? 0 : 1;
      }
    }
    EXPECT_GT(changed, 50);
  }
  kovra::test::wait_until([&] { return !clipboard_owned(); }, std::chrono::seconds(5), std::chrono::milliseconds(50));
  ASSERT_TRUE(click_at(env, shown.window, 355, 501));
  const Picture refused = shot("refused.png");
  ASSERT_EQ(refused.width, 440);
  EXPECT_GT(status_errors(refused), 20);

  ASSERT_TRUE(click_close_button(env, shown.window));
  EXPECT_EQ(shown.program.wait_exit(std::chrono::seconds(20)), 0);
}

TEST(Window, WithoutADisplayOrOpenGlItSaysWhyAndFails) {
  TempDir home;
  Env no_display = program_env(home.path(), "");
  no_display["DISPLAY"] = std::nullopt;
  // SDL's dummy video driver has no OpenGL, so the window itself cannot be made.
  Env no_gl = program_env(home.path(), "");
  no_gl["SDL_VIDEODRIVER"] = "dummy";
  // Started from a terminal with no display at all, as a user would, naming no video driver: SDL
  // would fall back to a driver that shows nothing, and the program would run on unseen.
  Env from_a_terminal = program_env(home.path(), "");
  from_a_terminal["DISPLAY"] = std::nullopt;
  from_a_terminal["SDL_VIDEODRIVER"] = std::nullopt;
  from_a_terminal["XDG_RUNTIME_DIR"] = home.path().string();
  for (const Env& env : {no_display, no_gl, from_a_terminal}) {
    // It says why at once; a program that ran on unseen is stopped here and fails the test.
    const Output out = run({(build_dir() / "kovra").string()}, env, std::chrono::seconds(5));
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.text.rfind("Error: ", 0), 0u) << out.text;
    EXPECT_EQ(out.text.find('\n'), out.text.size() - 1) << out.text;
  }
}

// end_processes_left lists the processes whose environment names `home` as HOME, one command
// line a line, and kills them: whatever the program under test left behind, the test started.
std::string end_processes_left(const fs::path& home) {
  std::string left;
  const std::string wanted = "HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ_file, variable, '\0')) {
      if (variable == wanted) {
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        left += command + "\n";
        kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
        break;
      }
    }
  }
  return left;
}

// With no session bus the secret store is simply unavailable: nothing may start a bus and a
// keyring daemon through the X display, which would outlive the program.
TEST(Window, WithoutASessionBusNothingIsLeftBehind) {
  ProgramWindow shown;
  const fs::path runtime = shown.home.path() / "run";
  fs::create_directories(runtime);
  ASSERT_NO_FATAL_FAILURE(
      open_program_window(shown, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.string()}}));
  ASSERT_TRUE(click_close_button(shown.env, shown.window));
  EXPECT_EQ(shown.program.wait_exit(std::chrono::seconds(20)), 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(end_processes_left(shown.home.path()), "");
}

// program_path finds a program on this test's search path.
std::string program_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    start = end + 1;
  }
  return name;
}

// Closed while it connects, with the desktop proxy's gsettings slow or stuck: the window goes at
// once, the program ends in bounded time, no gsettings is left running, and the desktop proxy is
// off again wherever gsettings could still switch it.
TEST(Window, ClosingWhileConnectingHidesAtOnceAndPutsTheDesktopProxyBack) {
  const std::string gsettings = program_path("gsettings");
  const struct {
    const char* name;
    std::string body;  // of a stand-in gsettings first on the search path
    bool answers;
  } kCases[] = {
      {"gsettings takes 2 s a call", "sleep 2\nexec " + gsettings + " \"$@\"\n", true},
      {"gsettings never answers", "exec sleep 600\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramWindow shown;
    const fs::path bin = shown.home.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "gsettings") << "#!/bin/sh\n" << c.body;
    fs::permissions(bin / "gsettings", fs::perms::owner_all);
    const fs::path settings = shown.home.path() / ".config" / "Kovra" / "config.ini";
    fs::create_directories(settings.parent_path());
    // A key for a server nobody runs: no server is contacted while connecting.
    std::ofstream(settings) << "uri=kovra://127.0.0.1:9?pub=" << std::string(64, '1') << "&psk=" << std::string(64, '2')
                            << "\nauto_connect=1\n";
    const Env desktop{
        {"HOME", shown.home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"GSETTINGS_BACKEND", "keyfile"}};
    const auto mode = [&] { return run({gsettings, "get", "org.gnome.system.proxy", "mode"}, desktop).text; };
    const char* path = std::getenv("PATH");
    ASSERT_NO_FATAL_FAILURE(open_program_window(
        shown,
        {{"GSETTINGS_BACKEND", "keyfile"}, {"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}));

    // The connect worker is in the middle of switching the desktop proxy on.
    if (c.answers) {
      kovra::test::wait_until([&] { return mode() == "'manual'\n"; }, std::chrono::seconds(15),
                              std::chrono::milliseconds(100));
      ASSERT_EQ(mode(), "'manual'\n");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    ASSERT_TRUE(click_close_button(shown.env, shown.window));
    const auto closed = std::chrono::steady_clock::now();
    const bool hidden = kovra::test::wait_until(
        [&] {
          const Output info = run({"xwininfo", "-id", shown.window}, shown.env);
          return info.status != 0 || info.text.find("IsUnMapped") != std::string::npos;
        },
        std::chrono::milliseconds(1500), std::chrono::milliseconds(50));
    EXPECT_TRUE(hidden) << "the window stayed on screen after its close button";

    EXPECT_EQ(shown.program.wait_exit(std::chrono::seconds(30)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(20));
    if (c.answers) {
      EXPECT_EQ(mode(), "'none'\n");
    }
    EXPECT_EQ(end_processes_left(shown.home.path()), "");
  }
}

TEST(WindowIcon, ShieldOnTransparency) {
  const std::vector<uint8_t> icon = kovra::ui::window_icon_rgba();
  ASSERT_EQ(icon.size(), 64u * 64u * 4u);
  auto pixel = [&](int x, int y) { return &icon[(static_cast<size_t>(y) * 64 + static_cast<size_t>(x)) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // corners are transparent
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
