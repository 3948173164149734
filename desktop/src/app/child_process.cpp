#include "app/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/base/unique_fd.hpp"

extern char** environ;

namespace kovra::app {
namespace {

// Argv keeps the C view of the arguments alive for one spawn.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) {
    ptrs_.reserve(args.size() + 1);
    for (const std::string& a : args) {
      ptrs_.push_back(const_cast<char*>(a.c_str()));
    }
    ptrs_.push_back(nullptr);
  }
  char* const* get() const { return ptrs_.data(); }

 private:
  std::vector<char*> ptrs_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// SpawnAttributes give the child SIGPIPE back at its default: this process ignores it, and an
// ignored signal stays ignored across exec, so every program started from here (and the browser
// xdg-open starts) would otherwise run with it ignored.
class SpawnAttributes {
 public:
  // own_group puts the child at the head of a process group of its own, which can then be killed
  // whole.
  explicit SpawnAttributes(bool own_group = false) {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Result<pid_t, IoError> spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
                             bool own_group = false) {
  if (argv.empty()) {
    return Err{IoError::from_errno(EINVAL)};
  }
  Argv c_argv(argv);
  SpawnAttributes attributes(own_group);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), actions, attributes.get(), c_argv.get(), environ);
  if (rc != 0) {
    return Err{IoError::from_errno(rc)};
  }
  return pid;
}

ChildExit wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return ChildExit{};
    }
  }
  if (WIFEXITED(status)) {
    return ChildExit{WEXITSTATUS(status)};
  }
  return ChildExit{};
}

// A bounded child is looked at this often while it runs.
constexpr std::chrono::milliseconds CHILD_POLL_INTERVAL{5};

// ended_within waits up to `limit` for the child to end, leaving it unreaped so its pid cannot be
// taken by another process meanwhile.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) {
      return true;
    }
    if (rc != 0 && errno != EINTR) {
      return true;  // nothing left to wait for
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(CHILD_POLL_INTERVAL);
  }
}

void kill_group(pid_t pid) { (void)::kill(-pid, SIGKILL); }

Result<UniqueFd, IoError> open_dev_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) {
    return Err{IoError::from_errno(errno)};
  }
  return UniqueFd(fd);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, IoError> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Err{IoError::from_errno(errno)};
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// drain reads both pipes to their ends at once, so a child that fills one never blocks on it
// while we wait on the other. A stream that grows past MAX_CHILD_OUTPUT is closed on our side,
// which ends a child still writing to it, and the whole run counts as failed: a download
// answered with an endless body must not take the memory with it.
Status<IoError> drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
  char buf[16384];
  bool overflow = false;
  while (out_fd.valid() || err_fd.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_fd.valid()) {
      fds[n] = pollfd{out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd.valid()) {
      fds[n] = pollfd{err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Err{IoError::from_errno(errno)};
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0 && sinks[i]->size() + static_cast<size_t>(got) > MAX_CHILD_OUTPUT) {
        overflow = true;
        owners[i]->reset();
      } else if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  if (overflow) {
    return Err{IoError::from_errno(EFBIG)};
  }
  return OK;
}

}  // namespace

Result<ChildExit, IoError> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, nullptr);
  if (!pid) {
    return Err{pid.error()};
  }
  return wait_child(*pid);
}

Result<ChildOutput, IoError> run_and_collect(const std::vector<std::string>& argv, StderrMode stderr_mode) {
  auto stdin_null = open_dev_null(O_RDONLY);
  if (!stdin_null) {
    return Err{stdin_null.error()};
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) {
    return Err{out_pipe.error()};
  }
  UniqueFd err_read;
  UniqueFd err_write;
  if (stderr_mode == StderrMode::Collect) {
    auto p = make_pipe();
    if (!p) {
      return Err{p.error()};
    }
    err_read = std::move(p->read);
    err_write = std::move(p->write);
  } else {
    auto null_out = open_dev_null(O_WRONLY);
    if (!null_out) {
      return Err{null_out.error()};
    }
    err_write = std::move(*null_out);
  }

  FileActions actions;
  // dup2 onto the standard numbers clears close-on-exec there; the originals close at exec.
  posix_spawn_file_actions_adddup2(actions.get(), stdin_null->get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  auto pid = spawn(argv, actions.get());
  // Our copies of the child's ends must close, or the reads below never see the end.
  stdin_null->reset();
  out_pipe->write.reset();
  err_write.reset();
  if (!pid) {
    return Err{pid.error()};
  }

  ChildOutput output;
  auto drained = drain(out_pipe->read, output.out, err_read, output.err);
  out_pipe->read.reset();
  err_read.reset();
  output.exit = wait_child(*pid);
  if (!drained) {
    return Err{drained.error()};
  }
  return output;
}

Result<ChildExit, IoError> ChildGroup::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return Err{IoError::from_errno(ECANCELED)};
    }
    // Started under the lock, so close() either refuses it or sees it.
    auto started = spawn(argv, nullptr, true);
    if (!started) {
      return Err{started.error()};
    }
    pid = *started;
    running_.insert(pid);
  }
  const bool ended = ended_within(pid, limit);
  {
    std::lock_guard lock(mutex_);
    running_.erase(pid);
    if (!ended) {
      kill_group(pid);
    }
  }
  return wait_child(pid);
}

void ChildGroup::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (pid_t pid : running_) {
    kill_group(pid);
  }
}

Result<ChildExit, IoError> run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildGroup alone;
  return alone.run(argv, limit);
}

Status<IoError> start_program(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, nullptr);
  if (!pid) {
    return Err{pid.error()};
  }
  pid_t child = *pid;
  spawn_detached([child] { (void)wait_child(child); });
  return OK;
}

}  // namespace kovra::app
