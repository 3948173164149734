#pragma once
// Child processes: programs found on the search path, started with posix_spawnp and their
// arguments passed one by one (never through a shell). Every descriptor this process opens is
// close-on-exec, so a child inherits only the standard streams it is given.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/transport/base/io_error.hpp"
#include "kovra/transport/base/result.hpp"

namespace kovra::app {

// ChildExit is how a child ended: its exit code, or none when a signal ended it.
struct ChildExit {
  std::optional<int> code;
  bool success() const { return code.has_value() && *code == 0; }
};

// run_and_wait runs argv with this process's standard streams and waits for it. The error says
// the program could not be started.
Result<ChildExit, IoError> run_and_wait(const std::vector<std::string>& argv);

enum class StderrMode { Collect, Discard };

// ChildOutput is a finished child's exit and the bytes it wrote.
struct ChildOutput {
  ChildExit exit;
  std::string out;
  std::string err;  // empty unless collected
};

// MAX_CHILD_OUTPUT bounds each collected stream; every document the program fetches is far
// smaller.
inline constexpr size_t MAX_CHILD_OUTPUT = 1 << 20;

// run_and_collect runs argv with an empty standard input, collects its standard output (and its
// standard error, or sends that to /dev/null) and waits for it. The error says the program could
// not be started, its output could not be read, or a stream grew past MAX_CHILD_OUTPUT.
Result<ChildOutput, IoError> run_and_collect(const std::vector<std::string>& argv, StderrMode stderr_mode);

// ChildGroup runs programs that must not outlive their time, nor the program: each runs in a
// process group of its own with this process's standard streams and is killed, group and all,
// when it has not ended within its limit; close() kills those still running and refuses any
// later start.
class ChildGroup {
 public:
  ChildGroup() = default;
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  // run runs argv and waits at most `limit`. The exit has no code when the child was killed.
  // The error says it could not be started, or that the group is closed.
  Result<ChildExit, IoError> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

  // close kills every child still running and makes every later run fail.
  void close();

 private:
  std::mutex mutex_;
  std::set<pid_t> running_;  // Guarded by mutex_. Not yet reaped, so no pid here is reused.
  bool closed_ = false;      // Guarded by mutex_.
};

// run_bounded runs argv as ChildGroup::run does, outside any group.
Result<ChildExit, IoError> run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// start_program starts argv with this process's standard streams and does not wait; a
// background thread reaps it. The error says the program could not be started.
Status<IoError> start_program(const std::vector<std::string>& argv);

}  // namespace kovra::app
