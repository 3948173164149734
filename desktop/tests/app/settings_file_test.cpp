// The settings file as users really have it: not always a regular file, not always readable,
// with a stale or hostile temporary file beside it, on a disk that may refuse a write. No secret
// store is reachable here; these are the file's own rules.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>

#include "app/client_app.hpp"
#include "app/settings.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using kovra::test::read_file;
using kovra::test::write_file;

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus", 1);
    fs::create_directories(file().parent_path());
  }
  fs::path file() const { return home_.settings_file(); }
  fs::path aside() const { return file().string() + ".unreadable"; }
  fs::path tmp() const { return file().string() + ".tmp"; }

  // load runs load_settings on its own thread and gives it five seconds: a load that blocks
  // fails the test instead of hanging it.
  bool load_in_time(ClientApp& app) {
    auto done = std::async(std::launch::async, [&] { load_settings(app); });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      done.get();
      return true;
    }
    // A load stuck opening a FIFO is let go by a writer that comes and goes at once.
    int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    }
    done.wait();
    return false;
  }

  kovra::test::TempHome home_;
};

TEST_F(SettingsFile, OnlyARegularFileOfSaneSizeIsRead) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kCases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a file far bigger than any settings",
       [](const fs::path& p) { write_file(p, "port=7000\n" + std::string(4 << 20, '#')); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(aside());
    c.make(file());
    ClientApp app;
    ASSERT_TRUE(load_in_time(app));
    EXPECT_EQ(app.port, "1080");
    EXPECT_EQ(app.status_text, "Settings file could not be read · kept aside as config.ini.unreadable.");
    EXPECT_TRUE(app.status_is_error);
    // Whatever stood there was moved aside whole, not followed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside())));
    ASSERT_TRUE(save_settings(app).ok());
    EXPECT_EQ(read_file(file()).substr(0, 10), "port=1080\n");
    fs::remove(file());
  }
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptAsideBeforeAnythingIsSaved) {
  const std::string not_utf8 = "port=7000\nbypass=caf\xe9\nmtu=1280\n";
  write_file(file(), not_utf8);
  ClientApp app;
  load_settings(app);
  EXPECT_EQ(app.port, "1080");
  EXPECT_EQ(app.status_text, "Settings file could not be read · kept aside as config.ini.unreadable.");
  EXPECT_EQ(read_file(aside()), not_utf8);

  // The first change writes fresh settings; the user's old file is still there, byte for byte.
  app.sysproxy = false;
  ASSERT_TRUE(save_settings(app).ok());
  EXPECT_NE(read_file(file()).find("\nsysproxy=0\n"), std::string::npos);
  EXPECT_EQ(read_file(aside()), not_utf8);

  // Unreadable once more, the new file goes beside the first one kept aside, never over it.
  write_file(file(), "\xff\n");
  ClientApp again;
  load_settings(again);
  EXPECT_EQ(again.status_text, "Settings file could not be read · kept aside as config.ini.unreadable.2.");
  EXPECT_EQ(read_file(aside()), not_utf8);
  EXPECT_EQ(read_file(aside().string() + ".2"), "\xff\n");

  if (geteuid() != 0) {
    // A file the user may not read is kept aside the same way (root reads every file).
    write_file(file(), "port=7001\n");
    fs::permissions(file(), fs::perms::none);
    ClientApp locked;
    load_settings(locked);
    EXPECT_EQ(locked.port, "1080");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(aside()));
  }
}

TEST_F(SettingsFile, AnUnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  const std::string not_utf8 = "port=7000\n\xff\n";
  write_file(file(), not_utf8);
  // Every name it could be kept aside under is taken already.
  write_file(aside(), "kept before");
  for (int copy = 2; copy <= MAX_UNREADABLE_COPIES; ++copy) {
    write_file(aside().string() + "." + std::to_string(copy), "kept before");
  }
  ClientApp app;
  load_settings(app);
  EXPECT_EQ(app.status_text, "Settings file could not be read · left as it is, and settings are not saved.");
  EXPECT_TRUE(app.status_is_error);
  app.sysproxy = false;
  EXPECT_FALSE(save_settings(app).ok());
  EXPECT_EQ(read_file(file()), not_utf8);
  EXPECT_EQ(read_file(aside()), "kept before");
}

TEST_F(SettingsFile, TheTemporaryFileIsAlwaysMadeFresh) {
  const fs::path target = home_.path() / "target";
  const struct {
    const char* name;
    std::function<void()> make;
  } kCases[] = {
      {"a stale file anyone may read",
       [&] {
         write_file(tmp(), "stale\n");
         fs::permissions(
             tmp(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
       }},
      {"a link to another file", [&] { fs::create_symlink(target, tmp()); }},
      {"a link to nowhere", [&] { fs::create_symlink(home_.path() / "nowhere", tmp()); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(target, "not the settings\n");
    c.make();
    ClientApp app;
    app.port = "2080";
    ASSERT_TRUE(save_settings(app).ok());
    EXPECT_EQ(read_file(file()).substr(0, 10), "port=2080\n");
    EXPECT_EQ(read_file(target), "not the settings\n");
    EXPECT_FALSE(fs::exists(home_.path() / "nowhere"));
    struct stat st {};
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
    fs::remove(file());
  }
}

TEST_F(SettingsFile, AFailedWriteLeavesTheGoodFile) {
  ClientApp app;
  app.port = "2080";
  ASSERT_TRUE(save_settings(app).ok());
  const std::string good = read_file(file());

  // A file-size limit stops the write part way, as a full disk would.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 40;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  app.port = "3080";
  const bool saved = save_settings(app).ok();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(saved);
  EXPECT_EQ(read_file(file()), good);
}

}  // namespace
}  // namespace kovra::app
