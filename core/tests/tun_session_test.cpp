// Full-device (TUN) sessions: first serve_tun alone over a socket pair with hand-made keys, where
// its result, the clock and the user's figures are in the test's hands; then real clients that
// attach through the handshake to the server's connection handling on 127.0.0.1.

#include "kovra/tunnel/server/tun_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/tunnel/frame_payloads.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "kovra/tunnel/server/replay_cache.hpp"
#include "kovra/tunnel/server/server_connection.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "kovra/tunnel/server/usage_registry.hpp"
#include "support/ipv4_packets.hpp"
#include "support/loopback.hpp"
#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr Ipv4Bytes FIRST_LEASE{10, 77, 0, 2};

using test::ipv4_icmp;
using test::ones_sum;
using test::PacketSpec;
using test::random_key;

std::string text_of(const Ipv4Bytes& a) { return IpAddress::v4(a).to_text(); }

// [SECTION] Clients: a session seen from the client's end.

struct Received {
  FrameType type;
  Bytes payload;
};

class TunClient {
 public:
  explicit TunClient(TunnelSession session) : session_(std::move(session)) {}

  // next is the next frame, or none when the connection ended or stayed silent for 5 s.
  std::optional<Received> next() {
    auto frame = recv_frame(session_);
    if (!frame) {
      return std::nullopt;
    }
    return Received{frame->type, Bytes(frame->payload.begin(), frame->payload.end())};
  }
  bool send(FrameType type, std::span<const uint8_t> payload = {}) { return send_frame(session_, type, payload).ok(); }
  bool send_packet(const Bytes& packet) { return send(FrameType::TunPacket, packet); }

  // expect_config reads the TunConfig frame and returns the address it leases.
  Ipv4Bytes expect_config() {
    auto frame = next();
    EXPECT_TRUE(frame && frame->type == FrameType::TunConfig);
    if (!frame || frame->payload.size() != TUN_CONFIG_LEN) {
      ADD_FAILURE() << "no TunConfig frame";
      return {};
    }
    return {frame->payload[0], frame->payload[1], frame->payload[2], frame->payload[3]};
  }
  // round_trip sends a Ping and returns the type of the next frame. The session handles frames
  // in order and its queue is first in, first out, so a Pong here proves that nothing was
  // queued for this client by the frames before the Ping.
  std::optional<FrameType> round_trip() {
    if (!send(FrameType::Ping)) {
      return std::nullopt;
    }
    auto frame = next();
    return frame ? std::optional<FrameType>(frame->type) : std::nullopt;
  }
  // expect_end reads the writer's Close and then the end of the connection.
  void expect_end() {
    auto frame = next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, FrameType::Close);
    EXPECT_FALSE(next());
  }

 private:
  TunnelSession session_;
};

// Users of the test servers: two with their own keys.
struct Users {
  test::Key alice_psk = random_key();
  test::Key bob_psk = random_key();
  std::shared_ptr<UserStore> store = std::make_shared<UserStore>(
      std::vector<UserRecord>{UserRecord("alice", alice_psk, 0, 0), UserRecord("bob", bob_psk, 0, 0)});
};

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_ = test::open_fd_count(); }
  void TearDown() override { EXPECT_EQ(test::open_fd_count(), fds_); }

 private:
  size_t fds_ = 0;
};

// [SECTION] serve_tun over a socket pair.

// DirectSession runs serve_tun on one end of a socket pair, in a thread of its own, for the
// client at the other end; both ends are keyed by hand.
class DirectSession {
 public:
  // With `client_gone` the client's end is closed before the session starts.
  DirectSession(AddressPool& pool, UserContext context, TunOptions options, bool client_gone = false) {
    test::SocketPair fds;
    const auto c2s = random_key();
    const auto s2c = random_key();
    client_.emplace(TunnelSession(CipherState(c2s), CipherState(s2c), std::move(fds.b)));
    if (client_gone) {
      client_.reset();
    }
    auto server = std::make_shared<TunnelSession>(CipherState(s2c), CipherState(c2s), std::move(fds.a));
    thread_ = JoinableThread([this, server, &pool, context = std::move(context), options]() mutable {
      result_.emplace(serve_tun(std::move(*server), pool, std::move(context), options));
    });
  }
  TunClient& client() { return *client_; }
  void drop_client() { client_.reset(); }
  // result waits for serve_tun to return.
  TunnelStatus result() {
    thread_.join();
    return *result_;
  }

 private:
  // The client goes first, so a test that fails half-way still lets the session end.
  std::optional<TunnelStatus> result_;
  JoinableThread thread_;
  std::optional<TunClient> client_;
};

struct DirectFixture : TunTest {
  Users users;
  ManualClock clock;
  std::shared_ptr<TagDirectory> directory = std::make_shared<TagDirectory>(users.store, clock);
  std::shared_ptr<TrafficCounters> usage = new_traffic_counters();
  TunOptions options{5s, &clock};

  UserContext alice(uint64_t quota_bytes = 0, uint64_t expires_at = 0) {
    return UserContext{"alice", usage, directory, user_tag(users.alice_psk), quota_bytes, expires_at};
  }
};

TEST_F(DirectFixture, EndsOnCloseOrWhenTheClientGoes) {
  const struct {
    const char* name;
    bool client_closes;
  } kCases[] = {{"Close frame", true}, {"connection dropped", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddressPool pool;
    DirectSession s(pool, alice(), options);
    EXPECT_EQ(text_of(s.client().expect_config()), "10.77.0.2");
    // Frames with no meaning in a TUN session are passed over.
    ASSERT_TRUE(s.client().send(FrameType::Data, as_bytes("x")));
    ASSERT_TRUE(s.client().send(FrameType::TunAttach));
    ASSERT_TRUE(s.client().send(FrameType::Pong));
    EXPECT_EQ(s.client().round_trip(), FrameType::Pong);
    EXPECT_EQ(pool.lease_count(), 1u);
    if (c.client_closes) {
      ASSERT_TRUE(s.client().send(FrameType::Close));
      s.client().expect_end();
      EXPECT_TRUE(s.result().ok());
    } else {
      s.drop_client();
      auto r = s.result();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), TunnelError::Kind::Io);
    }
    EXPECT_EQ(pool.lease_count(), 0u);
    EXPECT_FALSE(pool.route_packet(FIRST_LEASE, {1}));
  }
}

TEST_F(DirectFixture, RefusedAttachTellsTheClient) {
  const struct {
    const char* name;
    uint32_t other_leases;
    bool same_name;
  } kCases[] = {
      {"five sessions of the name", 5, true},
      {"pool exhausted", POOL_INDEX_COUNT, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddressPool pool;
    auto queue = make_packet_queue();
    for (uint32_t i = 0; i < c.other_leases; ++i) {
      // Five per name is the limit, so an exhausting fill spreads over many names.
      const std::string name = c.same_name ? "alice" : "filler" + std::to_string(i / 5);
      if (!pool.lease_address(name, queue.first)) {
        break;
      }
    }
    const size_t leases = pool.lease_count();
    DirectSession s(pool, alice(), options);
    auto frame = s.client().next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, FrameType::Error);
    EXPECT_EQ(error_text(frame->payload), "TUN session limit or IP pool exhausted");
    EXPECT_FALSE(s.client().next());
    auto r = s.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TunnelError::Kind::Remote);
    EXPECT_EQ(r.error().remote_text(), "TUN attach refused");
    EXPECT_EQ(pool.lease_count(), leases);
  }
}

TEST_F(DirectFixture, UnsentConfigReleasesTheLease) {
  AddressPool pool;
  DirectSession s(pool, alice(), options, true);
  auto r = s.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(pool.lease_count(), 0u);
}

TEST_F(DirectFixture, RevalidationEveryTwoSeconds) {
  const struct {
    const char* name;
    bool remove_user;  // else the account expires
  } kCases[] = {{"user removed", true}, {"account expired", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    users.store->replace_all({UserRecord("alice", users.alice_psk, 0, 0)});
    const uint64_t expires_at = clock.unix_seconds() + 100;
    AddressPool pool;
    DirectSession s(pool, alice(0, expires_at), options);
    s.client().expect_config();
    // Once a Ping is answered, both threads have started their clocks.
    EXPECT_EQ(s.client().round_trip(), FrameType::Pong);
    if (c.remove_user) {
      users.store->replace_all({});
    } else {
      clock.set_wall(clock.wall() + 100s);
    }
    // Under two seconds since the last check, the session takes the user on trust.
    clock.advance(1900ms);
    EXPECT_EQ(s.client().round_trip(), FrameType::Pong);
    clock.advance(100ms);
    ASSERT_TRUE(s.client().send(FrameType::Ping));
    auto r = s.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().remote_text(), "subscription expired, quota exceeded, or revoked");
    // The writer checks too and may drop the Pong, but it always says goodbye.
    auto frame = s.client().next();
    if (frame && frame->type == FrameType::Pong) {
      frame = s.client().next();
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, FrameType::Close);
    EXPECT_EQ(pool.lease_count(), 0u);
  }
}

TEST_F(DirectFixture, QuotaReachedByAnIncomingPacket) {
  AddressPool pool;
  DirectSession s(pool, alice(100), options);
  s.client().expect_config();
  // Neither packet is routable; the bytes count all the same, and the second one reaches the
  // quota before any rule looks at it.
  const Bytes junk(60, 0xAB);
  ASSERT_TRUE(s.client().send_packet(junk));
  EXPECT_EQ(s.client().round_trip(), FrameType::Pong);
  ASSERT_TRUE(s.client().send_packet(junk));
  s.client().expect_end();
  auto r = s.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().remote_text(), "traffic quota exceeded");
  EXPECT_EQ(usage->bytes_up.load(), 120u);
  EXPECT_EQ(usage->bytes_down.load(), 0u);
}

TEST_F(DirectFixture, QuotaReachedByAnOutgoingPacketDeliversItThenCloses) {
  AddressPool pool;
  usage->bytes_up = 900;
  DirectSession s(pool, alice(1000), options);
  const Ipv4Bytes own = s.client().expect_config();
  // 900 + 84 up stays under the quota; the 84-byte reply takes it over.
  ASSERT_TRUE(s.client().send_packet(ipv4_icmp({.source = own})));
  auto reply = s.client().next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, FrameType::TunPacket);
  EXPECT_EQ(reply->payload.size(), 84u);
  s.client().expect_end();
  auto r = s.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(usage->bytes_down.load(), 84u);
  EXPECT_EQ(pool.lease_count(), 0u);
}

// [SECTION] Real clients through the server's connection handling.

// TunServer serves each loopback connection with serve_client, over shared state it owns, so a
// test can pick the pool and read the users' usage.
class TunServer {
 public:
  explicit TunServer(std::shared_ptr<AddressPool> pool = std::make_shared<AddressPool>(),
                     std::chrono::milliseconds tun_timeout = TUN_SESSION_TIMEOUT)
      : pool_(std::move(pool)) {
    options_.tun_timeout = tun_timeout;
    std::copy(server_->public_key.begin(), server_->public_key.end(), public_key_.begin());
  }

  AddressPool& pool() { return *pool_; }
  TrafficCounters& usage_of(const std::string& name) { return *usage_->usage_for(name); }
  const Users& users() const { return users_; }
  uint16_t port() const { return service_.port(); }
  const test::Key& public_key() const { return public_key_; }

 private:
  void serve(UniqueFd fd) {
    ClientHandoff h;
    h.max_connections = 64;
    h.max_streams_per_user = 64;
    h.server = server_;
    h.directory = directory_;
    h.pool = pool_;
    h.usage = usage_;
    h.replay = replay_;
    h.socket = std::move(fd);
    h.slot = ConnectionSlot(live_);
    h.options = options_;
    serve_client(std::move(h));
  }

  Users users_;
  std::shared_ptr<AddressPool> pool_;
  ServerOptions options_;
  std::shared_ptr<const ServerIdentity> server_ = std::make_shared<const ServerIdentity>(random_key());
  test::Key public_key_{};
  std::shared_ptr<TagDirectory> directory_ = std::make_shared<TagDirectory>(users_.store);
  std::shared_ptr<UsageRegistry> usage_ = std::make_shared<UsageRegistry>();
  std::shared_ptr<ReplayCache> replay_ = std::make_shared<ReplayCache>();
  std::shared_ptr<std::atomic<uint64_t>> live_ = std::make_shared<std::atomic<uint64_t>>(0);
  // Last, so it stops, and its connection threads end, before the state they use goes.
  test::LoopbackService service_{[this](UniqueFd fd) { serve(std::move(fd)); }};
};

// attach runs the client's handshake with the server on `port` and sends TunAttach.
std::optional<TunClient> attach(uint16_t port, const test::Key& server_public, const test::Key& psk) {
  test::HandClient hand(port, server_public, psk, system_clock().unix_seconds());
  if (!hand.send_hello()) {
    return std::nullopt;
  }
  auto session = hand.finish();
  if (!session) {
    return std::nullopt;
  }
  TunClient client(std::move(*session));
  if (!client.send(FrameType::TunAttach)) {
    return std::nullopt;
  }
  return client;
}

std::optional<TunClient> attach(TunServer& server, const test::Key& psk) {
  return attach(server.port(), server.public_key(), psk);
}

TEST_F(TunTest, AttachLeasesInOrderAndSendsTheAddressing) {
  TunServer server;
  std::vector<TunClient> clients;
  for (const char* expected : {"0a4d0002", "0a4d0003"}) {
    auto client = attach(server, server.users().alice_psk);
    ASSERT_TRUE(client);
    auto frame = client->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, FrameType::TunConfig);
    EXPECT_EQ(test::hex(frame->payload), std::string(expected) + "0a4d0001" + "10" + "0564");
    clients.push_back(std::move(*client));
  }
}

TEST_F(TunTest, GatewayAnswersEchoRequestsOnly) {
  TunServer server;
  auto client = attach(server, server.users().alice_psk);
  ASSERT_TRUE(client);
  const Ipv4Bytes own = client->expect_config();
  ASSERT_EQ(own, FIRST_LEASE);

  // Bytes past the total length ride along and are ignored.
  const Bytes request = ipv4_icmp({.source = own, .trailing_len = 5});
  ASSERT_TRUE(client->send_packet(request));
  auto reply = client->next();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, FrameType::TunPacket);
  const Bytes& r = reply->payload;
  ASSERT_EQ(r.size(), 84u);
  EXPECT_EQ(r[8], 64);  // TTL
  EXPECT_EQ(Ipv4Bytes({r[12], r[13], r[14], r[15]}), TUN_GATEWAY);
  EXPECT_EQ(Ipv4Bytes({r[16], r[17], r[18], r[19]}), own);
  EXPECT_EQ(ones_sum(std::span<const uint8_t>(r).first(20)), 0xFFFF);
  EXPECT_EQ(r[20], 0);  // echo reply
  EXPECT_EQ(r[21], 0);
  EXPECT_EQ(ones_sum(std::span<const uint8_t>(r).subspan(20)), 0xFFFF);
  EXPECT_TRUE(std::equal(r.begin() + 24, r.end(), request.begin() + 24));  // identifier, sequence, data
  EXPECT_EQ(server.usage_of("alice").bytes_up.load(), request.size());
  // The writer counts a packet just after sending it, so the count may trail the read.
  EXPECT_TRUE(test::wait_until([&] { return server.usage_of("alice").bytes_down.load() == 84u; }));

  const struct {
    const char* name;
    PacketSpec spec;
  } kUnanswered[] = {
      {"total length 27", {.source = own, .total_len = 27}},
      {"more fragments", {.source = own, .flags_high = 0x20}},
      {"echo reply", {.source = own, .icmp_type = 0}},
      {"spoofed source", {.source = {10, 77, 0, 9}}},
  };
  for (const auto& c : kUnanswered) {
    SCOPED_TRACE(c.name);
    const uint64_t up = server.usage_of("alice").bytes_up.load();
    const Bytes packet = ipv4_icmp(c.spec);
    ASSERT_TRUE(client->send_packet(packet));
    EXPECT_EQ(client->round_trip(), FrameType::Pong);
    EXPECT_EQ(server.usage_of("alice").bytes_up.load(), up + packet.size());
  }
}

TEST_F(TunTest, SixthSessionOfAUserIsRefusedUntilOneEnds) {
  TunServer server;
  std::vector<TunClient> sessions;
  for (int i = 0; i < 5; ++i) {
    auto client = attach(server, server.users().alice_psk);
    ASSERT_TRUE(client);
    client->expect_config();
    sessions.push_back(std::move(*client));
  }
  auto sixth = attach(server, server.users().alice_psk);
  ASSERT_TRUE(sixth);
  auto refusal = sixth->next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, FrameType::Error);
  EXPECT_EQ(error_text(refusal->payload), "TUN session limit or IP pool exhausted");
  EXPECT_FALSE(sixth->next());

  // The limit is per user: another user still gets in.
  auto bob = attach(server, server.users().bob_psk);
  ASSERT_TRUE(bob);
  EXPECT_EQ(text_of(bob->expect_config()), "10.77.0.7");

  ASSERT_TRUE(sessions.front().send(FrameType::Close));
  sessions.front().expect_end();
  ASSERT_TRUE(test::wait_until([&] { return server.pool().lease_count() == 5; }));
  auto again = attach(server, server.users().alice_psk);
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(again->expect_config()), "10.77.0.8");
}

TEST_F(TunTest, SilentClientLosesItsSession) {
  TunServer server(std::make_shared<AddressPool>(), 300ms);
  auto client = attach(server, server.users().alice_psk);
  ASSERT_TRUE(client);
  const Ipv4Bytes own = client->expect_config();
  client->expect_end();
  ASSERT_TRUE(test::wait_until([&] { return server.pool().lease_count() == 0; }));
  EXPECT_FALSE(server.pool().route_packet(own, {1}));
}

TEST_F(TunTest, PacketsBetweenClientsOnlyWhenAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "client_to_client on" : "client_to_client off");
    TunServer server(std::make_shared<AddressPool>(PacketSink{}, allowed));
    // The test itself holds 10.77.3.4, through leases of its own.
    const Ipv4Bytes target{10, 77, 3, 4};
    auto [sender, receiver] = make_packet_queue();
    for (int i = 0;; ++i) {
      auto leased = server.pool().lease_address("filler" + std::to_string(i), sender);
      ASSERT_TRUE(leased);
      if (*leased == target) {
        break;
      }
      server.pool().release_address(*leased);
    }
    sender.reset();

    auto a = attach(server, server.users().alice_psk);
    auto b = attach(server, server.users().bob_psk);
    ASSERT_TRUE(a && b);
    const Ipv4Bytes a_address = a->expect_config();
    const Ipv4Bytes b_address = b->expect_config();

    const Bytes to_target = ipv4_icmp({.source = a_address, .destination = target, .trailing_len = 3});
    const Bytes to_b = ipv4_icmp({.source = a_address, .destination = b_address});
    ASSERT_TRUE(a->send_packet(to_target));
    ASSERT_TRUE(a->send_packet(to_b));
    EXPECT_EQ(a->round_trip(), FrameType::Pong);

    // Releasing the test's lease ends its queue after whatever reached it.
    server.pool().release_address(target);
    auto routed = receiver.pop();
    EXPECT_EQ(routed.has_value(), allowed);
    if (routed) {
      EXPECT_EQ(*routed, Bytes(to_target.begin(), to_target.end() - 3));
    }
    if (allowed) {
      auto at_b = b->next();
      ASSERT_TRUE(at_b);
      EXPECT_EQ(at_b->type, FrameType::TunPacket);
      EXPECT_EQ(at_b->payload, to_b);
      EXPECT_TRUE(test::wait_until([&] { return server.usage_of("bob").bytes_down.load() == to_b.size(); }));
    } else {
      EXPECT_EQ(b->round_trip(), FrameType::Pong);
    }
  }
}

TEST_F(TunTest, PublicDestinationsReachAnInstalledSinkOnly) {
  std::mutex mutex;
  std::vector<Bytes> sunk;
  const PacketSink sink = [&](std::span<const uint8_t> packet) -> Status<IoError> {
    std::lock_guard lock(mutex);
    sunk.emplace_back(packet.begin(), packet.end());
    // The session ignores what the sink says.
    return Err{IoError::timed_out("sink full")};
  };
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "sink installed" : "no sink");
    sunk.clear();
    TunServer server(std::make_shared<AddressPool>(installed ? sink : PacketSink{}, false));
    auto client = attach(server, server.users().alice_psk);
    ASSERT_TRUE(client);
    const Ipv4Bytes own = client->expect_config();
    const Bytes to_public = ipv4_icmp({.source = own, .destination = {8, 8, 8, 8}, .trailing_len = 4});
    ASSERT_TRUE(client->send_packet(to_public));
    ASSERT_TRUE(client->send_packet(ipv4_icmp({.source = own, .destination = {192, 168, 1, 1}})));
    EXPECT_EQ(client->round_trip(), FrameType::Pong);
    std::lock_guard lock(mutex);
    if (installed) {
      ASSERT_EQ(sunk.size(), 1u);
      EXPECT_EQ(sunk[0], Bytes(to_public.begin(), to_public.end() - 4));
    } else {
      EXPECT_TRUE(sunk.empty());
    }
  }
}

TEST_F(TunTest, TheAcceptLoopReachesTunSessions) {
  const size_t detached = live_detached_threads();
  const test::Key psk = random_key();
  {
    test::ServerSetup setup;
    setup.users.push_back(test::make_user("alice", psk));
    test::TestServer server(std::move(setup));
    auto client = attach(server.port, server.public_key, psk);
    ASSERT_TRUE(client);
    const Ipv4Bytes own = client->expect_config();
    EXPECT_EQ(own, FIRST_LEASE);
    ASSERT_TRUE(client->send_packet(ipv4_icmp({.source = own})));
    auto reply = client->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, FrameType::TunPacket);
    EXPECT_EQ(client->round_trip(), FrameType::Pong);
    ASSERT_TRUE(client->send(FrameType::Close));
    client->expect_end();
  }
  EXPECT_TRUE(test::wait_for_detached(detached));
}

}  // namespace
}  // namespace kovra
