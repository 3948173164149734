/*
 * Counts descriptors and threads by listing folders under /proc/self, and polls conditions against
 * a steady clock. Each count is a snapshot that other threads can outdate at once.
 */
#include "support/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "kovra/transport/base/thread.hpp"

namespace kovra::test {
namespace {

// entries lists the numbered entries of a /proc folder, leaving out the descriptor that reads it.
std::vector<int> entries(const char* folder) {
  std::vector<int> out;
  DIR* d = opendir(folder);
  if (d == nullptr) {
    // A folder that cannot be opened yields an empty list, so the counts built on it read 0.
    return out;
  }
  const int own = dirfd(d);
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (e->d_name[0] != '.' && *end == '\0' && n != own) {
      out.push_back(static_cast<int>(n));
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string target_of(int fd) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  // readlink adds no terminator, so the length comes from its result. A descriptor closed since
  // the listing gives an empty string.
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<int> open_fds() { return entries("/proc/self/fd"); }

size_t open_fd_count() { return open_fds().size(); }

size_t socket_count() {
  const std::vector<int> fds = open_fds();
  // The link of a socket reads like "socket:[12345]", so the prefix is enough to tell it from
  // files and pipes.
  return static_cast<size_t>(
      std::count_if(fds.begin(), fds.end(), [](int fd) { return target_of(fd).rfind("socket:", 0) == 0; }));
}

std::string fd_listing() {
  std::string out;
  for (const int fd : open_fds()) {
    out += std::to_string(fd) + " -> " + target_of(fd) + "\n";
  }
  return out;
}

size_t thread_count() { return entries("/proc/self/task").size(); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so it runs at least once even with a zero limit, and
  // one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

bool wait_for_detached(size_t baseline, std::chrono::milliseconds limit) {
  return wait_until([baseline] { return live_detached_threads() <= baseline; }, limit);
}

}  // namespace kovra::test
