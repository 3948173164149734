/*
 * Exercises address resolution, timed connects and the accept loop against real sockets on the
 * loopback interface. One thread can usually play both ends, because the kernel completes a
 * loopback handshake into the listener's queue before anything accepts it; a second thread appears
 * only where a call is expected to sleep. Accept tests make the listener non-blocking first, so
 * that an empty queue yields a result instead of hanging the test. Descriptors are held by owning
 * objects, and the connect tests compare the process's open descriptor count before and after an
 * inner scope to show that success, refusal and timeout all release theirs.
 */
#include "kovra/transport/base/net.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "support/loopback.hpp"

namespace kovra {
namespace {

TEST(ResolveHostPort, Cases) {
  const struct {
    std::string text;
    bool ok;
    // Compared as formatted text, so it also shows normalisation: "+443" and "000443" both come
    // back as port 443.
    std::string first;  // the first address as text, when ok
  } kCases[] = {
      {"127.0.0.1:443", true, "127.0.0.1:443"},
      {"[::1]:8443", true, "[::1]:8443"},
      {"[2001:db8::7]:1", true, "[2001:db8::7]:1"},
      {"127.0.0.1:0", true, "127.0.0.1:0"},
      {"127.0.0.1:65535", true, "127.0.0.1:65535"},
      // Ports as an access key may write them.
      {"127.0.0.1:+443", true, "127.0.0.1:443"},
      {"127.0.0.1:000443", true, "127.0.0.1:443"},
      {"[::1]:+8443", true, "[::1]:8443"},
      {"127.0.0.1:+", false, ""},
      {"127.0.0.1:++443", false, ""},
      {"127.0.0.1:0065536", false, ""},
      {"localhost", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:70000", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:8o", false, ""},
      {"[::1]", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_host_port(c.text);
    // Fatal on a mismatch, because the lines below dereference the result whenever the case
    // expects success.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      ASSERT_FALSE(r->empty());
      EXPECT_EQ(r->front().to_text(), c.first);
    }
  }
}

// A name may resolve to IPv4, IPv6 or both depending on the host's configuration, so only the port
// is checked, on each address returned.
TEST(ResolveHostPort, NamesKeepThePortOnEveryAddress) {
  auto r = resolve_host_port("localhost:4321");
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) {
    EXPECT_EQ(a.port(), 4321);
  }
}

TEST(ResolveHost, LiteralsAreTakenAsTheyStand) {
  auto v6 = resolve_host("::1", 80);
  ASSERT_TRUE(v6 && v6->size() == 1);
  EXPECT_EQ(v6->front().to_text(), "[::1]:80");
  auto v4 = resolve_host("10.1.2.3", 7);
  ASSERT_TRUE(v4 && v4->size() == 1);
  EXPECT_EQ(v4->front().to_text(), "10.1.2.3:7");
  // The explicit length of 10 keeps the embedded zero byte and the four characters after it. Built
  // from the bare literal, the string would end at "local" and the case would test an ordinary
  // name.
  EXPECT_FALSE(resolve_host(std::string("local\0host", 10), 80).has_value());
}

TEST(ConnectWithTimeout, ConnectsAndRefuses) {
  // Counted before the inner scope opens and again after it closes, when the listener and both
  // ends of the connection have been destroyed.
  const size_t fds = test::open_fd_count();
  {
    auto listener = bind_loopback();
    ASSERT_TRUE(listener.ok());
    const uint16_t port = test::port_of(listener->get());
    EXPECT_NE(port, 0);
    EXPECT_EQ(local_address(listener->get())->to_text(), "127.0.0.1:" + std::to_string(port));

    auto fd = connect_with_timeout(*SocketAddress::from_ip_literal("127.0.0.1", port), std::chrono::seconds(1));
    ASSERT_TRUE(fd.ok());
    auto accepted = accept_connection(listener->get());
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(peer_address(fd->get())->port(), port);
    // The accepted side must report the client's own ephemeral port, which ties this accepted
    // socket to this connect.
    EXPECT_EQ(accepted->peer.port(), local_address(fd->get())->port());

    // The returned socket is in blocking mode.
    int flags = fcntl(fd->get(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    // Close-on-exec keeps the socket from leaking into a program the process later starts.
    EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

    auto refused = connect_with_timeout(*SocketAddress::from_ip_literal("127.0.0.1", test::closed_port()),
                                        std::chrono::seconds(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused);
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

// A listener whose accept queue is full drops new SYNs, and the first one is sent again only
// after a second: a connect given less gives up on its own limit, in time.
TEST(ConnectWithTimeout, GivesUpWhenNoAnswerComesInTime) {
  const size_t fds = test::open_fd_count();
  {
    auto listener = bind_loopback();
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(::listen(listener->get(), 0), 0);  // one waiting connection fills the queue
    const auto address = *SocketAddress::from_ip_literal("127.0.0.1", test::port_of(listener->get()));
    constexpr auto LIMIT = std::chrono::milliseconds(200);
    std::vector<UniqueFd> queued;
    // Holds the first failure, which also ends the loop below.
    std::optional<IoError> failed;
    std::chrono::steady_clock::duration took{};
    // The loop does not assume which attempt is the first to find the queue full; it stops at the
    // first failure or after 8 successes. Nothing accepts meanwhile, so the queue never drains.
    // The duration is overwritten each round and ends up being that of the failed attempt.
    while (!failed && queued.size() < 8) {
      const auto start = std::chrono::steady_clock::now();
      auto fd = connect_with_timeout(address, LIMIT);
      took = std::chrono::steady_clock::now() - start;
      if (fd) {
        queued.push_back(std::move(*fd));
      } else {
        failed = fd.error();
      }
    }
    ASSERT_TRUE(failed.has_value()) << queued.size() << " connections were all taken";
    EXPECT_EQ(failed->kind, IoErrorKind::TimedOut) << failed->display_text();
    EXPECT_EQ(failed->display_text(), "connection timed out");
    // With a 200 ms limit the accepted window is 195 to 700 ms. The lower bound allows for timer
    // rounding, and the upper one stays below the one-second resend, so a connect that waited for
    // the second SYN would fail here.
    EXPECT_GE(took, LIMIT - std::chrono::milliseconds(5));
    EXPECT_LT(took, LIMIT + std::chrono::milliseconds(500));
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

TEST(AcceptConnection, OnlyABrokenListenerIsAFailureOfTheLoop) {
  // These codes concern one incoming connection or a passing shortage of descriptors or memory, so
  // a later accept on the same listener can still succeed.
  for (int code : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM, ENETUNREACH}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(is_transient_accept_error(IoError::from_errno(code)));
  }
  // These codes mean the descriptor itself cannot accept, so retrying would only repeat the error.
  for (int code : {EINVAL, EBADF, ENOTSOCK, EFAULT}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(is_transient_accept_error(IoError::from_errno(code)));
  }
  // A socket that is not listening fails for good.
  UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto accepted = accept_connection(not_listening.get());
  ASSERT_FALSE(accepted.ok());
  EXPECT_FALSE(is_transient_accept_error(accepted.error()));
}

TEST(AcceptConnection, WouldBlockWhenNothingIsPending) {
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(set_nonblocking(listener->get(), true));
  auto a = accept_connection(listener->get());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, IoErrorKind::WouldBlock);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_readable(listener->get(), std::chrono::milliseconds(5)));
  // One millisecond of slack under the 5 ms wait; an immediate return would fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4));

  UniqueFd client = test::connect_loopback(test::port_of(listener->get()));
  EXPECT_TRUE(wait_readable(listener->get(), std::chrono::milliseconds(1000)));
  EXPECT_TRUE(accept_connection(listener->get()).ok());
}

// The accept loop's idle work never stands between it and a connection that is already waiting.
TEST(AcceptNext, IdleWorkRunsOnlyWhenNoConnectionIsWaiting) {
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(set_nonblocking(listener->get(), true));
  int runs = 0;
  bool did_work = true;
  // Captures by reference, so each round sees the current value of the flag and adds to the same
  // counter.
  const IdleWork idle{[&] {
    runs += 1;
    return did_work;
  }};
  // Already stopped, so a round without work returns instead of sleeping.
  auto stop = std::make_shared<StopSignal>();
  stop->request_stop();

  UniqueFd client = test::connect_loopback(test::port_of(listener->get()));
  // Makes sure the connection is queued before the round starts; otherwise the round could find
  // nothing and run the idle work.
  ASSERT_TRUE(wait_readable(listener->get(), std::chrono::milliseconds(1000)));
  auto first = accept_next(listener->get(), stop, idle);
  ASSERT_TRUE(first.ok());
  // The stop was already requested, yet the waiting connection is still handed out.
  EXPECT_TRUE(first->has_value());
  EXPECT_EQ(runs, 0);

  // A round that did work and one that found none both return empty, each having run the idle work
  // exactly once, hence 2 in total.
  for (bool work : {true, false}) {
    did_work = work;
    auto none = accept_next(listener->get(), stop, idle);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(runs, 2);
}

// An idle round sleeps until something asks for it: idle work wanted, a connection, or the stop.
// A bare shared flag cannot wake it, so with one the round ends by itself to look at the flag.
TEST(AcceptNext, IdleRoundSleepsUntilWoken) {
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(set_nonblocking(listener->get(), true));
  const uint16_t port = test::port_of(listener->get());
  auto stop = std::make_shared<StopSignal>();
  WakeEvent wanted;
  // The idle work reports nothing done, so a round has to sleep; the event it points to must
  // outlive every round.
  const IdleWork idle{[] { return false; }, &wanted};
  // Declared outside the table so that the connection stays open after the wake function returns,
  // until it is accepted.
  UniqueFd client;
  // The order matters: the stop comes last because it stays requested, and a later round would no
  // longer sleep.
  const struct {
    const char* what;
    std::function<void()> wake;
    bool connection_waits;
  } kCases[] = {
      {"idle work wanted", [&] { wanted.notify(); }, false},
      {"a connection", [&] { client = test::connect_loopback(port); }, true},
      {"the stop", [&] { stop->request_stop(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The async policy forces a real thread; a deferred task would not run until its result was
    // fetched, and the wait below would not report a timeout.
    auto round = std::async(std::launch::async, [&] { return accept_next(listener->get(), stop, idle); });
    // Still running after 50 ms means the round is asleep. From the second case on, it also shows
    // that the previous wake-up was used up and does not end this round.
    EXPECT_EQ(round.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    c.wake();
    ASSERT_EQ(round.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto woken = round.get();
    ASSERT_TRUE(woken.ok());
    // Being woken only ends the round, even when a connection was the cause; the next call picks
    // the connection up.
    EXPECT_FALSE(woken->has_value());
    if (c.connection_waits) {
      EXPECT_TRUE(accept_next(listener->get(), stop, idle)->has_value());
    }
  }
  // A stop stays requested: rounds return at once from now on.
  EXPECT_FALSE(accept_next(listener->get(), stop, idle)->has_value());
}

}  // namespace
}  // namespace kovra
