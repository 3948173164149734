// The socket helpers: a stream that ends or falls silent inside a whole read, and a send that the
// system reports as taking nothing. Then the helpers under signals: a handler installed without
// SA_RESTART interrupts every blocking call, as a stop and continue of the process does to calls
// with a time-out. Each helper must go on with the call, from inside the piece a send cut short
// too, and still give up when the socket's time-out has passed.
//
// [SECTION] Whole reads and writes
// [SECTION] Interrupted calls

#include "kovra/transport/base/socket_io.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "support/loopback.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// pattern is `len` bytes that differ from one offset to the next within any 251.
std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; ++i) {
    out[i] = static_cast<uint8_t>(i % 251);
  }
  return out;
}

void ignore_signal(int) {}

// Interrupter sends SIGUSR1 to one thread every few milliseconds, for at most three seconds,
// with a handler that lets interrupted calls fail with EINTR instead of being restarted.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGUSR1, &action, &saved_);
    thread_ = JoinableThread([this, target] {
      const auto end = SteadyClock::now() + 3s;
      while (!stop_.load() && SteadyClock::now() < end) {
        pthread_kill(target, SIGUSR1);
        sent_ += 1;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Interrupter() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
  }
  size_t sent() const { return sent_.load(); }

 private:
  struct sigaction saved_ {};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  JoinableThread thread_;
};

// fill_send_buffer writes without waiting until the socket takes no more, so the next send
// blocks (a local socket keeps what it sent charged to its own buffer until the peer reads it).
void fill_send_buffer(int fd) {
  std::vector<uint8_t> chunk(65536, 0x5A);
  for (size_t len = chunk.size(); len > 0; len /= 2) {
    while (::send(fd, chunk.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
}

// [SECTION] Whole reads and writes

// A whole read that cannot be filled names why: the stream ended ("failed to fill whole
// buffer", the program's own error, no errno), or the peer fell silent (the socket's time-out).
TEST(SocketIo, AWholeReadThatCannotBeFilledSaysWhy) {
  const struct {
    const char* name;
    size_t sent;  // of the 8 asked for
    bool peer_closes;
    IoErrorKind kind;
  } kCases[] = {
      {"end of stream before anything", 0, true, IoErrorKind::UnexpectedEof},
      {"end of stream after part", 3, true, IoErrorKind::UnexpectedEof},
      {"end of stream one byte short", 7, true, IoErrorKind::UnexpectedEof},
      {"silence after part", 3, false, IoErrorKind::WouldBlock},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::SocketPair pair(std::chrono::milliseconds(200));
    const std::vector<uint8_t> part = pattern(c.sent);
    ASSERT_TRUE(write_all(pair.b.get(), part).ok());
    if (c.peer_closes) {
      pair.b.reset();
    }
    std::array<uint8_t, 8> buf{};
    const IoStatus r = read_exact(pair.a.get(), buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().display_text();
    if (c.kind == IoErrorKind::UnexpectedEof) {
      EXPECT_EQ(r.error().display_text(), "failed to fill whole buffer");
      EXPECT_EQ(r.error().os_code, 0);
    }
    // What did arrive was taken, in place.
    EXPECT_EQ(test::hex(std::span(buf).first(c.sent)), test::hex(part));
  }
}

#if defined(__x86_64__)
constexpr uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#endif

// sends_take_nothing has the kernel answer every send and sendmsg of the calling thread with 0,
// sending nothing, for the rest of the thread's life; it returns whether the filter is in place.
bool sends_take_nothing() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // a return value of 0, not an error
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// No local socket takes nothing from a send, so the kernel is made to say so: a child process
// filters its own sends to return 0 and reports the helper's answer in its exit status. A helper
// that tried again would never return, and the child is ended after a few seconds.
TEST(SocketIo, ASendThatTakesNothingIsWriteZero) {
  const std::array<uint8_t, 16> data{};
  const struct {
    const char* what;
    std::function<IoStatus(int)> write;
  } kCases[] = {
      {"write_all", [&](int fd) { return write_all(fd, data); }},
      {"write_all_more", [&](int fd) { return write_all_more(fd, data); }},
      {"write_all_pieces",
       [&](int fd) {
         std::array<iovec, 2> pieces{iovec{const_cast<uint8_t*>(data.data()), 8},
                                     iovec{const_cast<uint8_t*>(data.data() + 8), 8}};
         return write_all_pieces(fd, pieces);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::SocketPair pair;
    enum : int { WRITE_ZERO = 10, OTHER_ERROR, SENT, NO_FILTER };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!sends_take_nothing()) {
        _exit(NO_FILTER);
      }
      const IoStatus r = c.write(pair.a.get());
      _exit(r.ok() ? SENT
            : r.error().kind == IoErrorKind::WriteZero && r.error().display_text() == "failed to write whole buffer"
                ? WRITE_ZERO
                : OTHER_ERROR);
    }
    int status = 0;
    if (!test::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; })) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the helper did not return from a send that takes nothing";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), WRITE_ZERO);
    // Nothing reached the peer.
    set_recv_timeout(pair.b.get(), std::chrono::milliseconds(10));
    EXPECT_EQ(test::read_to_end(pair.b.get()), "");
  }
}

// [SECTION] Interrupted calls

// Each write hands the helper far more than a local socket's buffer holds. The reader takes it in
// whole reads with pauses between, and signals keep interrupting the writer, so sends return part
// way through and the helper goes on from inside a piece.
TEST(SocketIo, InterruptedWholeWritesCarryEveryByteInOrder) {
  constexpr size_t LEN = 3 << 20;
  const std::vector<uint8_t> sent = pattern(LEN);
  const struct {
    const char* what;
    std::function<IoStatus(int)> write;
  } kCases[] = {
      {"write_all", [&](int fd) { return write_all(fd, sent); }},
      {"write_all_more, then write_all",
       [&](int fd) {
         const std::span<const uint8_t> all(sent);
         const IoStatus first = write_all_more(fd, all.first(5));
         return first ? write_all(fd, all.subspan(5)) : first;
       }},
      {"write_all_pieces",
       [&](int fd) {
         // Pieces of odd sizes, with an empty one between, so partial sends cut pieces anywhere.
         const std::span<const uint8_t> all(sent);
         std::array<iovec, 4> pieces{iovec{const_cast<uint8_t*>(all.data()), 1},
                                     iovec{const_cast<uint8_t*>(all.data() + 1), 0},
                                     iovec{const_cast<uint8_t*>(all.data() + 1), LEN / 2 + 7},
                                     iovec{const_cast<uint8_t*>(all.data() + LEN / 2 + 8), LEN - LEN / 2 - 8}};
         const IoStatus done = write_all_pieces(fd, pieces);
         for (const iovec& piece : pieces) {
           EXPECT_EQ(piece.iov_len, 0u);
         }
         return done;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::SocketPair pair;
    std::vector<uint8_t> got(LEN);
    IoStatus read = OK;
    IoStatus wrote = OK;
    size_t signals_sent = 0;
    {
      JoinableThread reader([&] {
        constexpr size_t PIECE = 64 * 1024;
        for (size_t at = 0; at < LEN && read.ok(); at += PIECE) {
          read = read_exact(pair.b.get(), std::span(got).subspan(at, std::min(PIECE, LEN - at)));
          std::this_thread::sleep_for(2ms);
        }
      });
      Interrupter signals(pthread_self());
      wrote = c.write(pair.a.get());
      signals_sent = signals.sent();
    }
    ASSERT_TRUE(wrote.ok()) << wrote.error().display_text();
    ASSERT_TRUE(read.ok()) << read.error().display_text();
    EXPECT_TRUE(got == sent);
    EXPECT_GT(signals_sent, 2u);
  }
}

TEST(SocketIo, InterruptedCallsGoOnAndStillTimeOutOnTime) {
  std::array<uint8_t, 64> buf{};
  std::array<uint8_t, 64> more{};
  const struct {
    const char* what;
    bool fill_first;  // a send must find the socket's buffer full to block
    std::function<IoStatus(int)> call;
  } kCases[] = {
      {"recv_some", false,
       [&](int fd) -> IoStatus {
         auto r = recv_some(fd, buf);
         return r ? IoStatus(OK) : IoStatus(Err{r.error()});
       }},
      {"recv_scattered", false,
       [&](int fd) -> IoStatus {
         const std::array<iovec, 2> areas{iovec{buf.data(), buf.size()}, iovec{more.data(), more.size()}};
         auto r = recv_scattered(fd, areas);
         return r ? IoStatus(OK) : IoStatus(Err{r.error()});
       }},
      {"read_exact", false, [&](int fd) { return read_exact(fd, buf); }},
      {"write_all", true, [&](int fd) { return write_all(fd, buf); }},
      {"write_all_pieces", true,
       [&](int fd) {
         std::array<iovec, 2> pieces{iovec{buf.data(), buf.size()}, iovec{more.data(), more.size()}};
         return write_all_pieces(fd, pieces);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::SocketPair pair;
    set_recv_timeout(pair.a.get(), 300ms);
    set_send_timeout(pair.a.get(), 300ms);
    if (c.fill_first) {
      fill_send_buffer(pair.a.get());
    }
    const auto start = SteadyClock::now();
    IoStatus result = OK;
    {
      Interrupter signals(pthread_self());
      result = c.call(pair.a.get());
    }
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(result.ok());
    // The socket's own time-out, not an interruption, and not a time-out restarted each time.
    EXPECT_EQ(result.error().kind, IoErrorKind::WouldBlock) << result.error().display_text();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1s);
  }
}

TEST(SocketIo, InterruptedReceivesStillTakeWhatArrives) {
  test::SocketPair pair;
  set_recv_timeout(pair.a.get(), 2s);
  std::string got;
  {
    Interrupter signals(pthread_self());
    JoinableThread sender([fd = pair.b.get()] {
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(25ms);
        (void)write_all(fd, std::array<uint8_t, 1>{static_cast<uint8_t>('a' + i)});
      }
      ::shutdown(fd, SHUT_WR);
    });
    got = test::read_to_end(pair.a.get());
  }
  EXPECT_EQ(got, "abcdefghij");
}

}  // namespace
}  // namespace kovra
