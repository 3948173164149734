#pragma once
// Test scaffolding shared by the app tests, over the shared support library's temporary HOME,
// files and descriptor counts: record options that stay on this machine, and a main that re-runs
// the test program inside a private session bus with an unlocked keyring, so the secret store the
// program talks to is a real Secret Service that vanishes with the test.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/client_app.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

extern char** environ;

// GLib's D-Bus worker thread synchronises in code ThreadSanitizer does not see (the library is
// not instrumented), so its hand-offs show up as races; they are not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libsecret-1.so\n";
}

namespace kovra::test {

// local_app_options point every endpoint of a record at a closed port on this machine, so a
// record built by ClientApp::create never reaches beyond it.
inline app::AppOptions local_app_options() {
  app::AppOptions o;
  o.directory_url = "https://127.0.0.1:1/api/servers";
  o.exit_trace_url = "https://127.0.0.1:1/cdn-cgi/trace";
  o.speed_test_url = "https://127.0.0.1:1/__down?bytes=5000000";
  return o;
}

// start_keyring starts gnome-keyring-daemon's secret component on the current session bus,
// feeding the unlock password on its standard input, and waits for it to daemonise.
inline bool start_keyring() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"gnome-keyring-daemon", "--unlock", "--components=secrets", nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return false;
  }
  (void)!write(fds[1], "kovra-test", 10);
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  // The daemon claims its bus name after it has gone to the background. Until it has, a secret
  // call would have the bus start a second, locked daemon, so wait for the name here.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    return false;
  }
  bool owned = false;
  for (int i = 0; i < 500 && !owned; ++i) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = has != FALSE;
    }
    if (!owned) {
      usleep(10000);
    }
  }
  g_object_unref(bus);
  return owned;
}

// run_in_secret_session is a test main: it re-runs this program under dbus-run-session with a
// temporary HOME and an unlocked keyring, then runs the tests there. Listing tests needs no bus.
inline int run_in_secret_session(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  }
  if (!listing && std::getenv("KOVRA_SECRET_SESSION") == nullptr) {
    TempHome home;  // removed when this process ends, after the session child is done
    setenv("KOVRA_SECRET_SESSION", "1", 1);
    // Without a display, nothing can fall back to starting a bus of its own.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> args;
    args.push_back(const_cast<char*>("dbus-run-session"));
    args.push_back(const_cast<char*>("--"));
    for (int i = 0; i < argc; ++i) {
      args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start dbus-run-session\n");
      return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The keyring daemon leaves when the bus does, writing its files on the way out; clear
    // the folder until nothing comes back.
    for (int i = 0; i < 20; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(home.path(), ec);
      usleep(50000);
      if (!std::filesystem::exists(home.path())) {
        break;
      }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (!listing && !start_keyring()) {
    std::fprintf(stderr, "cannot start gnome-keyring-daemon\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace kovra::test
