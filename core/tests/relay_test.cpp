// relay_stream between a local socket and a session whose peer the test drives directly.

#include "kovra/tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "kovra/transport/record.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Both ends time out (the relay sets its own on the ends it takes), so a stuck relay fails the
// test instead of hanging it.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    for (int fd : fds) {
      set_recv_timeout(fd, 5s);
      set_send_timeout(fd, 5s);
    }
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// RelayRig runs relay_stream on a thread: `app` is the local program's end of the local socket
// and `peer` the other end of the tunnel.
class RelayRig {
 public:
  explicit RelayRig(std::chrono::milliseconds timeout = 5s) {
    std::array<uint8_t, 32> k1{}, k2{};
    k1.fill(1);
    k2.fill(2);
    Pair tunnel;
    Pair local;
    peer.emplace(CipherState(k2), CipherState(k1), std::move(tunnel.b));
    set_recv_timeout(peer->fd(), 5s);
    app = std::move(local.b);
    set_recv_timeout(app.get(), 5s);
    auto session = std::make_shared<TunnelSession>(CipherState(k1), CipherState(k2), std::move(tunnel.a));
    auto local_end = std::make_shared<UniqueFd>(std::move(local.a));
    RelayOptions options;
    options.timeout = timeout;
    thread_ = JoinableThread([this, session, local_end, options] {
      (void)relay_stream(std::move(*session), std::move(*local_end), counters, std::nullopt, options);
      done = true;
    });
  }
  void join() { thread_.join(); }

  std::optional<TunnelSession> peer;
  UniqueFd app;
  std::shared_ptr<TrafficCounters> counters = new_traffic_counters();
  std::atomic<bool> done{false};

 private:
  JoinableThread thread_;
};

TEST(Relay, LocalCloseSendsCloseThenHalfClosesUntilThePeerEnds) {
  const size_t fds = test::open_fd_count();
  {
    RelayRig rig;
    ASSERT_TRUE(test::send_text(rig.app.get(), "up"));
    auto data = recv_frame(*rig.peer);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->type, FrameType::Data);
    EXPECT_EQ(as_text(data->payload), "up");
    shutdown(rig.app.get(), SHUT_WR);
    auto close = recv_frame(*rig.peer);
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(close->type, FrameType::Close);
    EXPECT_FALSE(recv_frame(*rig.peer).ok());  // the tunnel is half-closed
    // The other direction still works until the peer ends it.
    ASSERT_TRUE(send_frame(*rig.peer, FrameType::Ping, {}).ok());
    ASSERT_TRUE(send_frame(*rig.peer, FrameType::Data, as_bytes("down")).ok());
    EXPECT_EQ(test::read_n(rig.app.get(), 4), "down");
    EXPECT_FALSE(rig.done.load());
    ASSERT_TRUE(send_frame(*rig.peer, FrameType::Close, {}).ok());
    rig.join();
    EXPECT_EQ(rig.counters->bytes_up.load(), 2u);
    EXPECT_EQ(rig.counters->bytes_down.load(), 4u);
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

TEST(Relay, PeerCloseEndsTheStreamAndThePumpAnswersWithClose) {
  const size_t fds = test::open_fd_count();
  {
    RelayRig rig;
    ASSERT_TRUE(send_frame(*rig.peer, FrameType::Close, {}).ok());
    EXPECT_EQ(test::read_to_end(rig.app.get()), "");  // the local socket is shut down
    rig.join();
    auto close = recv_frame(*rig.peer);
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(close->type, FrameType::Close);
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

TEST(Relay, IdleTimeoutEndsTheStream) {
  RelayRig rig(200ms);
  const auto start = std::chrono::steady_clock::now();
  rig.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(Relay, LargeTransfersArriveWholeInBothDirections) {
  RelayRig rig;
  std::string big(200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7);
  }
  JoinableThread writer([&] { test::send_text(rig.app.get(), big); });
  std::string up;
  while (up.size() < big.size()) {
    auto f = recv_frame(*rig.peer);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->type, FrameType::Data);
    EXPECT_LE(f->payload.size(), MAX_FRAME_PAYLOAD);
    up += as_text(f->payload);
  }
  writer.join();
  EXPECT_EQ(up, big);
  for (size_t off = 0; off < big.size(); off += MAX_FRAME_PAYLOAD) {
    ASSERT_TRUE(
        send_frame(*rig.peer, FrameType::Data, as_bytes(std::string_view(big).substr(off, MAX_FRAME_PAYLOAD))).ok());
  }
  EXPECT_EQ(test::read_n(rig.app.get(), big.size()), big);
  ASSERT_TRUE(send_frame(*rig.peer, FrameType::Close, {}).ok());
  rig.join();
}

}  // namespace
}  // namespace kovra
