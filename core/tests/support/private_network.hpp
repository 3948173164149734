#pragma once
// A test that needs addresses or host names this machine does not have runs again, in a child
// process with a network and a mount namespace of its own: only loopback, up, with the extra
// addresses the test asks for, and /etc/hosts replaced by the test's own text. Nothing dialled
// in there can leave it, so a test may dial public addresses. Root makes the namespaces itself;
// anyone else gets them inside a user namespace of their own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace kovra::test {

struct PrivateNetwork {
  std::vector<std::string> addresses;  // added to lo, such as "100.128.0.1/32"
  std::string hosts;                   // the whole /etc/hosts inside
};

inline constexpr const char* PRIVATE_NETWORK_ENV = "KOVRA_TEST_PRIVATE_NETWORK";

namespace detail {

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

inline bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// enter sets the namespaces up in the child; it reports why when it cannot.
inline bool enter(const PrivateNetwork& net) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const int flags = CLONE_NEWNET | CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (unshare(flags) != 0) {
    ADD_FAILURE() << "cannot make a network namespace: " << std::strerror(errno);
    return false;
  }
  if (uid != 0 && !(write_file("/proc/self/setgroups", "deny") &&
                    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
    ADD_FAILURE() << "cannot map the user into its namespace";
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string hosts = std::string(tmp != nullptr ? tmp : "/tmp") + "/kovra-hosts-XXXXXX";
  const int fd = mkstemp(hosts.data());
  const bool hosts_written = fd >= 0 && ::close(fd) == 0 && write_file(hosts, net.hosts);
  const bool mounted = hosts_written && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (fd >= 0) {
    unlink(hosts.c_str());  // the bind mount keeps the file while the namespace lives
  }
  if (!mounted) {
    ADD_FAILURE() << "cannot put a hosts file of the test's own in place: " << std::strerror(errno);
    return false;
  }
  if (!run_quietly("ip link set lo up")) {
    ADD_FAILURE() << "cannot bring loopback up (ip comes with iproute2)";
    return false;
  }
  for (const std::string& address : net.addresses) {
    if (!run_quietly("ip addr add " + address + " dev lo")) {
      ADD_FAILURE() << "cannot add " << address << " to loopback";
      return false;
    }
  }
  return true;
}

}  // namespace detail

// in_private_network is the first statement of such a test. In the test's own process it runs
// the test again in a child inside `net`, waits at most `limit` for it, takes the child's outcome
// as its own and returns false; in the child it enters `net` and returns true, and the test's
// body runs there.
inline bool in_private_network(const PrivateNetwork& net, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (std::getenv(PRIVATE_NETWORK_ENV) != nullptr) {
    return detail::enter(net);
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    return false;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(PRIVATE_NETWORK_ENV) + "=1");
  std::vector<char*> env;
  for (std::string& e : env_text) {
    env.push_back(e.data());
  }
  env.push_back(nullptr);
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) {
    ADD_FAILURE() << "cannot start the test again in a child";
    return false;
  }
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the test in its private network ran longer than " << limit.count() << " ms";
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its private network (above)";
  return false;
}

}  // namespace kovra::test
