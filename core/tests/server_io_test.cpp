// The server's raw socket work: the deadline-bound handshake read, the fallback relay and the
// echo service.

#include <gtest/gtest.h>

#include "kovra/tunnel/echo_server.hpp"
#include "kovra/tunnel/server/server_connection.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

using test::SocketPair;

TEST(ReadHandshakeExact, FillsAcrossChunksAndCapturesThem) {
  SocketPair p;
  ASSERT_TRUE(test::send_text(p.b.get(), "abc"));
  ASSERT_TRUE(test::send_text(p.b.get(), "defgh"));
  std::vector<uint8_t> capture;
  std::array<uint8_t, 5> first{};
  std::array<uint8_t, 3> second{};
  const MonoTime deadline = system_clock().now() + 1s;
  ASSERT_TRUE(read_handshake_exact(p.a.get(), first, deadline, capture).ok());
  ASSERT_TRUE(read_handshake_exact(p.a.get(), second, deadline, capture).ok());
  EXPECT_EQ(as_text(first), "abcde");
  EXPECT_EQ(as_text(capture), "abcdefgh");
}

TEST(ReadHandshakeExact, Failures) {
  {
    SocketPair p;
    ASSERT_TRUE(test::send_text(p.b.get(), "ab"));
    p.b.reset();
    std::vector<uint8_t> capture;
    std::array<uint8_t, 5> out{};
    auto r = read_handshake_exact(p.a.get(), out, system_clock().now() + 1s, capture);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().error.message, "EOF during handshake");
    EXPECT_EQ(as_text(r.error().captured), "ab");
    EXPECT_TRUE(capture.empty());
  }
  {
    // A silent peer: the read ends at the deadline, give or take a millisecond of read limit.
    SocketPair p;
    ASSERT_TRUE(test::send_text(p.b.get(), "x"));
    std::vector<uint8_t> capture;
    std::array<uint8_t, 5> out{};
    const auto start = std::chrono::steady_clock::now();
    auto r = read_handshake_exact(p.a.get(), out, system_clock().now() + 150ms, capture);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(as_text(r.error().captured), "x");
    EXPECT_GE(took, 145ms);
    EXPECT_LT(took, 400ms);
  }
  {
    SocketPair p;
    std::vector<uint8_t> capture;
    std::array<uint8_t, 5> out{};
    auto r = read_handshake_exact(p.a.get(), out, system_clock().now() - 1ms, capture);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.kind, IoErrorKind::TimedOut);
    EXPECT_EQ(r.error().error.message, "handshake wall-clock deadline exceeded");
  }
}

// A fallback service that records what it received and answers each chunk with "re:" + chunk.
struct RecordingFallback {
  std::mutex mutex;
  std::string received;
  test::LoopbackService service{[this](UniqueFd fd) {
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto n = recv_some(fd.get(), buf);
      if (!n || *n == 0) {
        return;
      }
      std::string chunk(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      {
        std::lock_guard lock(mutex);
        received += chunk;
      }
      if (!test::send_text(fd.get(), "re:" + chunk)) {
        return;
      }
    }
  }};
  std::string got() {
    std::lock_guard lock(mutex);
    return received;
  }
};

TEST(FallbackRelay, ReplaysThenSplicesBothWays) {
  const size_t fds = test::open_fd_count();
  {
    RecordingFallback fallback;
    auto listener = bind_loopback();
    UniqueFd client = test::connect_loopback(test::port_of(listener->get()));
    auto accepted = accept_connection(listener->get());
    ASSERT_TRUE(accepted.ok());

    JoinableThread relay([fd = std::make_shared<UniqueFd>(std::move(accepted->fd)), &fallback]() {
      fallback_relay(std::move(*fd), fallback.service.address(), as_bytes("GET /"));
    });
    EXPECT_EQ(test::read_n(client.get(), 8), "re:GET /");
    ASSERT_TRUE(test::send_text(client.get(), " HTTP/1.1"));
    EXPECT_EQ(test::read_n(client.get(), 12), "re: HTTP/1.1");
    EXPECT_EQ(fallback.got(), "GET / HTTP/1.1");
    // The client leaving ends both directions and closes every socket.
    client.reset();
    relay.join();
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

TEST(FallbackRelay, UnreachableFallbackClosesTheClient) {
  const size_t fds = test::open_fd_count();
  {
    auto listener = bind_loopback();
    UniqueFd client = test::connect_loopback(test::port_of(listener->get()));
    auto accepted = accept_connection(listener->get());
    fallback_relay(std::move(accepted->fd), "127.0.0.1:" + std::to_string(test::closed_port()), as_bytes("x"));
    EXPECT_TRUE(test::closed_by_peer(client.get()));
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

TEST(CopyOneWay, CopiesThenHalfClosesTheDestination) {
  SocketPair from;
  SocketPair to;
  ASSERT_TRUE(test::send_text(from.b.get(), "payload"));
  shutdown(from.b.get(), SHUT_WR);
  copy_one_way(std::move(from.a), std::move(to.a));
  EXPECT_EQ(test::read_to_end(to.b.get()), "payload");
}

TEST(ClientHandoff, DestroyedUnrunGivesTheSlotBackAndClosesTheSocket) {
  auto live = std::make_shared<std::atomic<uint64_t>>(1);
  SocketPair p;
  {
    ClientHandoff handoff;
    handoff.socket = std::move(p.a);
    handoff.slot = ConnectionSlot(live);
    ClientHandoff moved = std::move(handoff);  // a move hands the one slot on
    EXPECT_EQ(live->load(), 1u);
  }
  EXPECT_EQ(live->load(), 0u);
  EXPECT_TRUE(test::closed_by_peer(p.b.get()));
}

TEST(EchoServer, TwoTurnsOneAfterTheOtherThenTheListenerCloses) {
  const size_t fds = test::open_fd_count();
  {
    auto listener = bind_loopback();
    const uint16_t port = test::port_of(listener->get());
    JoinableThread echo([fd = std::make_shared<UniqueFd>(std::move(*listener))] { run_echo_server(std::move(*fd)); });

    UniqueFd first = test::connect_loopback(port);
    UniqueFd second = test::connect_loopback(port);  // waits in the listen queue
    ASSERT_TRUE(test::send_text(second.get(), "second"));
    ASSERT_TRUE(test::send_text(first.get(), "one"));
    EXPECT_EQ(test::read_n(first.get(), 3), "one");
    std::string big(10000, 'z');
    ASSERT_TRUE(test::send_text(first.get(), big));
    EXPECT_EQ(test::read_n(first.get(), big.size()), big);
    set_recv_timeout(second.get(), 100ms);
    EXPECT_EQ(test::read_n(second.get(), 6), "");  // not served while the first is open
    first.reset();
    set_recv_timeout(second.get(), 5s);
    EXPECT_EQ(test::read_n(second.get(), 6), "second");
    second.reset();
    echo.join();
    EXPECT_FALSE(test::connect_loopback(port).valid());
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

}  // namespace
}  // namespace kovra
