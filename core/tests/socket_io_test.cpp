// The socket helpers under signals: a handler installed without SA_RESTART interrupts every
// blocking call, as a stop and continue of the process does to calls with a time-out. Each
// helper must go on with the call, and still give up when the socket's time-out has passed.

#include "kovra/transport/base/socket_io.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <vector>

#include "support/loopback.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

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

TEST(SocketIo, InterruptedCallsGoOnAndStillTimeOutOnTime) {
  std::array<uint8_t, 64> buf{};
  std::array<uint8_t, 64> more{};
  const struct {
    const char* what;
    bool fill_first;  // a send must find the socket's buffer full to block
    std::function<IoStatus(int)> call;
  } kCases[] = {
      {"recv_some", false, [&](int fd) -> IoStatus {
         auto r = recv_some(fd, buf);
         return r ? IoStatus(OK) : IoStatus(Err{r.error()});
       }},
      {"recv_scattered", false, [&](int fd) -> IoStatus {
         const std::array<iovec, 2> areas{iovec{buf.data(), buf.size()}, iovec{more.data(), more.size()}};
         auto r = recv_scattered(fd, areas);
         return r ? IoStatus(OK) : IoStatus(Err{r.error()});
       }},
      {"read_exact", false, [&](int fd) { return read_exact(fd, buf); }},
      {"write_all", true, [&](int fd) { return write_all(fd, buf); }},
      {"write_all_pieces", true, [&](int fd) {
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
