// relay_stream between a local socket and a session whose peer the test drives directly.

#include "kovra/tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "kovra/transport/record.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Both ends time out (the relay sets its own on the ends it takes), so a stuck relay fails the
// test instead of hanging it.
using Pair = test::SocketPair;

// LocalPair is the local socket as TCP over loopback (a reset only shows on TCP). A small
// window for the program, with room to spare on the relay's side, lets written bytes wait in
// the relay's send queue, where an abrupt close would drop them.
struct LocalPair {
  UniqueFd relay_end;
  UniqueFd app;
  explicit LocalPair(bool small_app_window) {
    auto listener = bind_loopback();
    UniqueFd near(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (small_app_window) {
      const int window = 4096;
      setsockopt(near.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    auto address = local_address(listener->get());
    EXPECT_EQ(::connect(near.get(), address->get(), address->len), 0);
    auto far = accept_connection(listener->get());
    relay_end = std::move(far->fd);
    if (small_app_window) {
      const int room = 4 << 20;
      setsockopt(relay_end.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    app = std::move(near);
    set_recv_timeout(app.get(), 5s);
  }
};

// RelayRig runs relay_stream on a thread: `app` is the local program's end of the local socket
// and `peer` the other end of the tunnel.
class RelayRig {
 public:
  explicit RelayRig(std::chrono::milliseconds timeout = 5s, bool small_app_window = false) {
    std::array<uint8_t, 32> k1{}, k2{};
    k1.fill(1);
    k2.fill(2);
    Pair tunnel;
    LocalPair local(small_app_window);
    peer.emplace(CipherState(k2), CipherState(k1), std::move(tunnel.b));
    set_recv_timeout(peer->fd(), 5s);
    app = std::move(local.app);
    auto session = std::make_shared<TunnelSession>(CipherState(k1), CipherState(k2), std::move(tunnel.a));
    auto local_end = std::make_shared<UniqueFd>(std::move(local.relay_end));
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

TEST(Relay, OnlyThePeersCloseEndsTheLocalConnectionInOrder) {
  // Anything else cuts the stream, and a cut stream must not look complete to the program.
  const struct {
    const char* what;
    std::function<void(TunnelSession&)> end;
    test::PeerEnd seen;
  } kCases[] = {
      {"the peer's Close", [](TunnelSession& p) { ASSERT_TRUE(send_frame(p, FrameType::Close, {}).ok()); },
       test::PeerEnd::Orderly},
      {"the tunnel closed without Close", [](TunnelSession& p) { shutdown(p.fd(), SHUT_RDWR); }, test::PeerEnd::Reset},
      {"a record that does not open",
       [](TunnelSession& p) {
         std::array<uint8_t, 5 + 32> forged{CONTENT_TYPE_APPLICATION_DATA, 0x03, 0x03, 0x00, 0x20};
         ASSERT_TRUE(write_all(p.fd(), forged).ok());
       },
       test::PeerEnd::Reset},
      {"an unexpected frame", [](TunnelSession& p) { ASSERT_TRUE(send_frame(p, FrameType::TunConfig, {}).ok()); },
       test::PeerEnd::Reset},
      {"the idle time-out", [](TunnelSession&) {}, test::PeerEnd::Reset},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RelayRig rig(300ms);
    ASSERT_TRUE(send_frame(*rig.peer, FrameType::Data, as_bytes("last words")).ok());
    c.end(*rig.peer);
    const test::ReadAll got = test::read_all(rig.app.get());
    EXPECT_EQ(got.bytes, "last words");
    EXPECT_EQ(test::peer_end_name(got.end), test::peer_end_name(c.seen));
    rig.join();
  }
}

TEST(Relay, BytesWrittenBeforeThePeersCloseArriveWhileTheProgramStillSends) {
  RelayRig rig(5s, /*small_app_window=*/true);
  std::string tail(256 * 1024, '\0');
  for (size_t i = 0; i < tail.size(); ++i) {
    tail[i] = static_cast<char>(i * 13 + 1);
  }
  for (size_t off = 0; off < tail.size(); off += MAX_FRAME_PAYLOAD) {
    ASSERT_TRUE(
        send_frame(*rig.peer, FrameType::Data, as_bytes(std::string_view(tail).substr(off, MAX_FRAME_PAYLOAD))).ok());
  }
  ASSERT_TRUE(send_frame(*rig.peer, FrameType::Close, {}).ok());
  // The relay has handed every byte to its socket; most of them still wait beyond the
  // program's small window when the program, which has not read yet, writes again.
  ASSERT_TRUE(test::wait_until([&] { return rig.counters->bytes_down.load() == tail.size(); }));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(test::send_text(rig.app.get(), "more"));
  const test::ReadAll got = test::read_all(rig.app.get());
  EXPECT_EQ(got.bytes.size(), tail.size());
  EXPECT_TRUE(got.bytes == tail);
  EXPECT_EQ(test::peer_end_name(got.end), test::peer_end_name(test::PeerEnd::Orderly));
  rig.join();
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
