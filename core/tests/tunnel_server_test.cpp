// The tunnel server over loopback: the handshake checks and their silent refusals, the first
// frame and the destination procedure, the fallback paths, admission, and the user's limits
// while a stream runs.

#include "kovra/tunnel/server/tunnel_server.hpp"

#include <gtest/gtest.h>

#include "kovra/transport/record.hpp"
#include "kovra/tunnel/frame_payloads.hpp"
#include "kovra/tunnel/relay.hpp"
#include "support/private_network.hpp"
#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Every test runs its server on a manual clock, so the wall clock and the tag directory's age
// are the test's to set. Sockets still time out in real time, hence the short limits.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_ = test::open_fd_count();
    threads_ = live_detached_threads();
    options.clock = &clock;
    options.handshake_deadline = 2s;
    options.session_timeout = 2s;
    options.upstream_connect_timeout = 1s;
    options.fallback_connect_timeout = 1s;
    options.fallback_timeout = 2s;
    options.relay_timeout = 3s;
  }
  void TearDown() override {
    server.reset();
    echo.reset();
    // The clock must outlive every connection thread of the server.
    EXPECT_TRUE(test::wait_for_detached(threads_));
    EXPECT_TRUE(test::wait_until([this] { return test::open_fd_count() <= fds_; }));
  }

  void start(test::ServerSetup setup = {}) {
    if (setup.users.empty()) {
      setup.users.push_back(test::make_user("alice", psk));
    }
    setup.options = options;
    server = std::make_unique<test::TestServer>(std::move(setup));
  }
  uint64_t now() const { return clock.unix_seconds(); }
  test::HandClient hand(uint64_t timestamp) {
    return test::HandClient(server->port, server->public_key, psk, timestamp);
  }
  test::HandClient hand() { return hand(now()); }
  TunnelClientOptions client_options() {
    TunnelClientOptions o;
    o.clock = &clock;
    o.io_timeout = 2s;
    return o;
  }
  TunnelResult<TunnelSession> open(std::string_view host, uint16_t port, const test::Key* key = nullptr) {
    return open_tunnel(server->address(), server->public_key, key ? *key : psk, as_bytes(host), port, client_options());
  }
  uint16_t echo_port() {
    if (!echo) {
      echo = std::make_unique<test::LoopbackService>(test::echo_connection);
    }
    return echo->port();
  }

  ManualClock clock;
  ServerOptions options;
  test::Key psk = test::random_key();
  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<test::LoopbackService> echo;

 private:
  size_t fds_ = 0;
  size_t threads_ = 0;
};

// echo_through sends `text` as Data and returns what comes back as Data.
std::string echo_through(TunnelSession& s, std::string_view text) {
  if (!send_frame(s, FrameType::Data, as_bytes(text))) {
    return "";
  }
  std::string got;
  while (got.size() < text.size()) {
    auto f = recv_frame(s);
    if (!f || f->type != FrameType::Data) {
      break;
    }
    got += as_text(f->payload);
  }
  return got;
}

TEST_F(ServerTest, StreamRunsThroughTheServerOnNoDelaySockets) {
  start();
  auto session = open("127.0.0.1", echo_port());
  ASSERT_TRUE(session.ok()) << session.error().display_text();
  EXPECT_TRUE(test::nodelay_on(session->fd()));
  const int accepted = test::peer_socket_of(session->fd());
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(test::nodelay_on(accepted));
  EXPECT_EQ(echo_through(*session, "hello through the tunnel"), "hello through the tunnel");
  EXPECT_TRUE(send_frame(*session, FrameType::Close, {}).ok());
  auto end = recv_frame(*session);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->type, FrameType::Close);
}

TEST_F(ServerTest, DestinationSeesAnOrderlyEndOnlyAfterTheClientsClose) {
  start();
  std::mutex mutex;
  std::vector<test::ReadAll> seen;
  test::LoopbackService destination([&](UniqueFd fd) {
    set_recv_timeout(fd.get(), 5s);
    test::ReadAll got = test::read_all(fd.get());
    std::lock_guard lock(mutex);
    seen.push_back(std::move(got));
  });
  const struct {
    const char* what;
    bool close_first;
    test::PeerEnd end;
  } kCases[] = {
      {"the client's Close", true, test::PeerEnd::Orderly},
      {"the client gone without a Close", false, test::PeerEnd::Reset},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t before = seen.size();
    {
      auto session = open("127.0.0.1", destination.port());
      ASSERT_TRUE(session.ok()) << session.error().display_text();
      ASSERT_TRUE(send_frame(*session, FrameType::Data, as_bytes("last words")).ok());
      if (c.close_first) {
        ASSERT_TRUE(send_frame(*session, FrameType::Close, {}).ok());
      }
    }
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mutex);
      return seen.size() > before;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.back().bytes, "last words");
    EXPECT_EQ(test::peer_end_name(seen.back().end), test::peer_end_name(c.end));
  }
}

TEST_F(ServerTest, TimestampWindowIsSixtySecondsEitherWay) {
  start();
  // A hello a minute old is still from this run of the server, once the run has begun.
  auto first = hand();
  ASSERT_TRUE(first.send_hello());
  ASSERT_TRUE(first.finish().has_value());
  clock.advance(61s);
  const struct {
    int64_t offset;
    bool accepted;
  } kCases[] = {{0, true}, {60, true}, {-60, true}, {61, false}, {-61, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    auto client = hand(static_cast<uint64_t>(static_cast<int64_t>(now()) + c.offset));
    ASSERT_TRUE(client.send_hello());
    EXPECT_EQ(client.finish().has_value(), c.accepted);
  }
}

// HelloFallback is a fallback service that keeps the first record's worth of bytes of every
// connection it is handed.
class HelloFallback {
 public:
  std::string address() const { return service_.address(); }
  // records waits until `n` connections came and returns what each brought.
  std::vector<std::string> records(size_t n) {
    EXPECT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mutex_);
      return got_.size() >= n;
    }));
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> got_;  // Guarded by mutex_.
  test::LoopbackService service_{[this](UniqueFd fd) {
    std::string got = test::read_n(fd.get(), CLIENT_HELLO_RECORD_LEN);
    std::lock_guard lock(mutex_);
    got_.push_back(got);
  }};
};

TEST_F(ServerTest, RefusedHellosCloseSilentlyOrGoToTheFallback) {
  HelloFallback fallback;
  const test::Key expired_psk = test::random_key();
  const test::Key quota_psk = test::random_key();
  const test::Key busy_psk = test::random_key();
  test::ServerSetup setup;
  setup.users = {test::make_user("alice", psk), test::make_user("expired", expired_psk, now()),
                 test::make_user("spent", quota_psk, 0, 100), test::make_user("busy", busy_psk)};
  setup.max_streams_per_user = 1;
  setup.fallback = fallback.address();
  start(std::move(setup));
  echo_port();

  // The quota user has used up its bytes; the busy user holds its only stream.
  {
    auto spend = test::HandClient(server->port, server->public_key, quota_psk, now());
    ASSERT_TRUE(spend.send_hello());
    auto s = spend.finish();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(send_frame(*s, FrameType::Connect, encode_connect_payload(echo_port(), as_bytes("127.0.0.1"))).ok());
    ASSERT_EQ(recv_frame(*s)->type, FrameType::ConnectOk);
    ASSERT_TRUE(send_frame(*s, FrameType::Data, as_bytes(std::string(100, 'q'))).ok());
    // Reaching the quota ends the stream: its end says the server has counted the bytes.
    for (;;) {
      auto f = recv_frame(*s);
      if (!f || f->type != FrameType::Data) {
        break;
      }
    }
  }
  auto busy = open("127.0.0.1", echo_port(), &busy_psk);
  ASSERT_TRUE(busy.ok());

  auto replayed = hand();
  ASSERT_TRUE(replayed.send_hello());
  ASSERT_TRUE(replayed.finish().has_value());

  struct Case {
    const char* what;
    test::HandClient client;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown user", test::HandClient(server->port, server->public_key, test::random_key(), now())});
  cases.push_back({"expired at this second", test::HandClient(server->port, server->public_key, expired_psk, now())});
  cases.push_back({"quota reached", test::HandClient(server->port, server->public_key, quota_psk, now())});
  cases.push_back({"too many streams", test::HandClient(server->port, server->public_key, busy_psk, now())});
  cases.push_back({"wrong mac", hand()});
  cases.back().client.hello[CLIENT_HELLO_MAC_OFFSET] ^= 1;
  cases.push_back({"replayed", hand()});
  cases.back().client.hello = replayed.hello;
  cases.push_back({"version 3", hand()});
  cases.back().client.hello[0] = 3;

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.client.send_hello());
    // The server writes nothing of its own: what comes back is the fallback's silence, then
    // the close once the fallback has read its fill.
    EXPECT_EQ(test::read_to_end(c.client.fd.get()), "");
  }
  const std::vector<std::string> fallback_got = fallback.records(cases.size());
  ASSERT_EQ(fallback_got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string expected(CLIENT_HELLO_HEADER.begin(), CLIENT_HELLO_HEADER.end());
    expected += as_text(cases[i].client.hello);
    EXPECT_NE(std::find(fallback_got.begin(), fallback_got.end(), expected), fallback_got.end()) << cases[i].what;
  }
}

// The replay cache lives in memory, so a hello recorded before a restart could be admitted again
// within its timestamp window. It is refused as a replay is: silence, then the fallback.
TEST_F(ServerTest, HelloRecordedBeforeARestartIsRefusedAfterIt) {
  HelloFallback fallback;
  const test::Key secret = test::random_key();
  const auto setup = [&] {
    test::ServerSetup s;
    s.fallback = fallback.address();
    s.server_secret = secret;
    return s;
  };
  start(setup());
  auto recorded = hand();
  ASSERT_TRUE(recorded.send_hello());
  ASSERT_TRUE(recorded.finish().has_value());

  server.reset();
  clock.advance(10s);
  start(setup());
  auto replay = hand();
  replay.hello = recorded.hello;
  ASSERT_TRUE(replay.send_hello());
  EXPECT_EQ(test::read_to_end(replay.fd.get()), "");
  EXPECT_EQ(fallback.records(1), std::vector<std::string>{std::string(as_text(client_hello_record(recorded.hello)))});
  // A hello made after the restart is answered.
  auto fresh = hand();
  ASSERT_TRUE(fresh.send_hello());
  EXPECT_TRUE(fresh.finish().has_value());
}

TEST_F(ServerTest, BadEncapsulationKeyPassingTheMacStillSpendsTheEphemeralKey) {
  const test::Key secret = test::random_key();
  test::ServerSetup setup;
  setup.server_secret = secret;
  start(std::move(setup));

  auto client = hand();
  ClientHelloBody bad = client.hello;
  const ClientHelloView view = view_client_hello(client.hello);
  // The first coefficient becomes 4095, above the modulus; the MAC is made to match again.
  const size_t ek_offset = static_cast<size_t>(view.encapsulation_key.data() - client.hello.data());
  bad[ek_offset] = 0xFF;
  bad[ek_offset + 1] |= 0x0F;
  Secret<32> dh_es;
  ASSERT_TRUE(x25519::shared_secret(secret, view.client_ephemeral_public, dh_es.bytes()));
  const auto mac = client_auth_mac(psk, dh_es.bytes(), bad);
  std::copy(mac.begin(), mac.end(), bad.begin() + CLIENT_HELLO_MAC_OFFSET);

  const ClientHelloBody good = client.hello;
  client.hello = bad;
  ASSERT_TRUE(client.send_hello());
  EXPECT_EQ(test::read_to_end(client.fd.get()), "");

  auto again = hand();
  again.hello = good;  // the same ephemeral key, now in the replay cache
  ASSERT_TRUE(again.send_hello());
  EXPECT_EQ(test::read_to_end(again.fd.get()), "");
}

TEST_F(ServerTest, TheStreamSlotComesBackWhenAStreamEnds) {
  test::ServerSetup setup;
  setup.max_streams_per_user = 1;
  start(std::move(setup));
  {
    auto first = open("127.0.0.1", echo_port());
    ASSERT_TRUE(first.ok());
    auto second = open("127.0.0.1", echo_port());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), TunnelError::Kind::Io);
  }
  // The first stream's end gives its slot back once the server has seen it.
  EXPECT_TRUE(test::wait_until([&] { return open("127.0.0.1", echo_port()).ok(); }));
}

TEST_F(ServerTest, HeaderWithVersionByteThreeIsAcceptedAndForwardedAsOne) {
  std::mutex mutex;
  std::string fallback_got;
  test::LoopbackService fallback([&](UniqueFd fd) {
    std::string got = test::read_n(fd.get(), CLIENT_HELLO_RECORD_LEN);
    std::lock_guard lock(mutex);
    fallback_got = got;
  });
  test::ServerSetup setup;
  setup.fallback = fallback.address();
  start(std::move(setup));

  auto good = hand();
  ASSERT_TRUE(good.send_hello(record_header(CONTENT_TYPE_HANDSHAKE, CLIENT_HELLO_LEN)));
  EXPECT_TRUE(good.finish().has_value());

  auto bad = hand();
  bad.hello[CLIENT_HELLO_MAC_OFFSET + 5] ^= 0x80;
  ASSERT_TRUE(bad.send_hello(record_header(CONTENT_TYPE_HANDSHAKE, CLIENT_HELLO_LEN)));
  EXPECT_EQ(test::read_to_end(bad.fd.get()), "");
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mutex);
    return !fallback_got.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(test::hex(as_bytes(fallback_got.substr(0, 5))), "16030104f9");
  EXPECT_EQ(fallback_got.substr(5), as_text(bad.hello));
}

TEST_F(ServerTest, ProberReachesTheFallbackByteForByte) {
  std::mutex mutex;
  std::string fallback_got;
  test::LoopbackService fallback([&](UniqueFd fd) {
    std::string got = test::read_n(fd.get(), 5);
    test::send_text(fd.get(), "HTTP/1.1 200 OK\r\n\r\nfallback page");
    got += test::read_n(fd.get(), 22);
    std::lock_guard lock(mutex);
    fallback_got = got;
  });
  test::ServerSetup setup;
  setup.fallback = fallback.address();
  start(std::move(setup));

  UniqueFd prober = test::connect_loopback(server->port);
  ASSERT_TRUE(test::send_text(prober.get(), "GET / HTTP/1.1\r\n"));
  EXPECT_EQ(test::read_n(prober.get(), 32), "HTTP/1.1 200 OK\r\n\r\nfallback page");
  ASSERT_TRUE(test::send_text(prober.get(), "Host: x\r\n\r\n"));
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mutex);
    return !fallback_got.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(fallback_got, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(ServerDeadline, SilentClientIsClosedAfterTheDeadlineWithoutFallback) {
  const size_t threads = live_detached_threads();
  {
    test::LoopbackService fallback([](UniqueFd) {});
    test::ServerSetup setup;
    setup.users.push_back(test::make_user("alice", test::random_key()));
    setup.fallback = fallback.address();
    setup.options.handshake_deadline = 300ms;
    test::TestServer server(std::move(setup));
    UniqueFd silent = test::connect_loopback(server.port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::read_to_end(silent.get()), "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(fallback.accepted(), 0u);
  }
  EXPECT_TRUE(test::wait_for_detached(threads));
}

TEST_F(ServerTest, FirstFrameAndConnectPayloads) {
  start();
  const uint16_t echo_at = echo_port();
  const std::string long_label(100, 'a');
  const struct {
    const char* what;
    FrameType type;
    std::vector<uint8_t> payload;
    std::optional<std::string> error;  // the Error text, or none for a silent close
  } kCases[] = {
      {"data first", FrameType::Data, {1, 2, 3}, std::string(ERROR_EXPECTED_CONNECT)},
      {"ping first", FrameType::Ping, {}, std::string(ERROR_EXPECTED_CONNECT)},
      {"two bytes", FrameType::Connect, {0x00, 0x50}, std::nullopt},
      {"261 bytes", FrameType::Connect, encode_connect_payload(echo_at, as_bytes(std::string(259, 'h'))), std::nullopt},
      {"port 0", FrameType::Connect, encode_connect_payload(0, as_bytes("127.0.0.1")), std::nullopt},
      {"not utf-8", FrameType::Connect, encode_connect_payload(echo_at, as_bytes("\xff\xfe")), std::nullopt},
      {"refused", FrameType::Connect, encode_connect_payload(test::closed_port(), as_bytes("127.0.0.1")),
       std::string(ERROR_UPSTREAM_FAILED)},
      // A label longer than 63 bytes cannot be put in a query, so the resolver fails locally.
      {"unresolvable", FrameType::Connect, encode_connect_payload(80, as_bytes(long_label)),
       std::string(ERROR_DNS_FAILED)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto client = hand();
    ASSERT_TRUE(client.send_hello());
    auto s = client.finish();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(send_frame(*s, c.type, c.payload).ok());
    auto answer = recv_frame(*s);
    if (c.error) {
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer->type, FrameType::Error);
      EXPECT_EQ(error_text(answer->payload), *c.error);
    } else {
      EXPECT_FALSE(answer.ok());
    }
  }
}

TEST_F(ServerTest, EgressPolicy) {
  test::ServerSetup setup;
  setup.allow_private_destinations = false;
  start(std::move(setup));
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto r = open(host, echo_port());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_text(), "remote error: target address prohibited by egress security policy");
  }
  EXPECT_EQ(echo->accepted(), 0u);
}

// A server reached at a global address must not be made to dial itself through the IPv4-mapped
// form of that address, nor through the IPv4 form of a mapped entry. Refused before any dial.
TEST_F(ServerTest, MappedFormOfADeniedAddressGetsTheEgressText) {
  test::ServerSetup setup;
  setup.allow_private_destinations = false;
  setup.blocked_destinations = {*IpAddress::parse("8.8.4.4"), *IpAddress::parse("::ffff:1.1.1.1")};
  start(std::move(setup));
  for (const char* host : {"::ffff:8.8.4.4", "1.1.1.1"}) {
    SCOPED_TRACE(host);
    auto r = open(host, 443);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_text(), "remote error: " + std::string(ERROR_EGRESS_PROHIBITED));
  }
}

// With the policy on, a global address is dialled unless the deny list names it. The test runs
// in a network of its own, where public addresses sit on loopback (so nothing leaves it, even
// when a fault dials what it must not): 100.128.0.1 and 100.128.0.3 with a listener each, the
// latter deny-listed, and 100.128.0.2 refusing.
TEST_F(ServerTest, EgressPolicyDialsGlobalAddressesOffTheDenyList) {
  if (!test::in_private_network({{"100.128.0.1/32", "100.128.0.2/32", "100.128.0.3/32"},
                                 "127.0.0.1 localhost\n127.0.0.1 mixed.kovra.test\n100.128.0.2 mixed.kovra.test\n"})) {
    return;
  }
  test::LoopbackService open_listener(test::echo_connection, "100.128.0.1");
  test::LoopbackService denied_listener(test::echo_connection, "100.128.0.3");
  test::ServerSetup setup;
  setup.allow_private_destinations = false;
  setup.blocked_destinations = {*IpAddress::parse("100.128.0.3")};
  start(std::move(setup));

  auto dialled = open("100.128.0.1", open_listener.port());
  ASSERT_TRUE(dialled.ok()) << dialled.error().display_text();
  EXPECT_EQ(echo_through(*dialled, "global"), "global");

  const std::string prohibited = "remote error: target address prohibited by egress security policy";
  const struct {
    const char* host;
    uint16_t port;
    std::string error;
  } kCases[] = {
      {"100.128.0.3", denied_listener.port(), prohibited},
      {"100.128.0.2", open_listener.port(), "remote error: upstream connect failed"},
      // One address skipped as private, the other refusing: the skip decides the text.
      {"mixed.kovra.test", open_listener.port(), prohibited},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    auto r = open(c.host, c.port);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_text(), c.error);
  }
  EXPECT_EQ(denied_listener.accepted(), 0u);
}

TEST_F(ServerTest, AllowPrivateDialsEvenADeniedAddress) {
  test::ServerSetup setup;
  setup.blocked_destinations = {*IpAddress::parse("127.0.0.1")};
  start(std::move(setup));
  auto r = open("127.0.0.1", echo_port());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(echo_through(*r, "x"), "x");
}

TEST_F(ServerTest, TunAttachStartsAFullDeviceSession) {
  start();
  auto client = hand();
  ASSERT_TRUE(client.send_hello());
  auto s = client.finish();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(send_frame(*s, FrameType::TunAttach, {}).ok());
  auto config = recv_frame(*s);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->type, FrameType::TunConfig);
  ASSERT_TRUE(send_frame(*s, FrameType::Close, {}).ok());
  auto end = recv_frame(*s);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->type, FrameType::Close);
}

// data_until_close returns the Data that arrives before the stream's end, which must be the
// server's Close frame and come at once: the stream gets a longer receive time-out than the
// server's own idle limit, so neither time-out can pass for a limit that never fired.
std::string data_until_close(TunnelSession& s) {
  set_recv_timeout(s.fd(), 5s);
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  for (;;) {
    auto f = recv_frame(s);
    if (!f) {
      ADD_FAILURE() << "the stream ended without a Close frame: " << f.error().display_text();
      break;
    }
    if (f->type != FrameType::Data) {
      EXPECT_EQ(f->type, FrameType::Close);
      break;
    }
    got += as_text(f->payload);
  }
  // Milliseconds when idle; the margin is for a loaded machine, far below either time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  return got;
}

TEST_F(ServerTest, QuotaReachedMidStreamDeliversTheFrameThenEnds) {
  std::mutex mutex;
  std::string sunk;
  test::LoopbackService sink([&](UniqueFd fd) {
    set_recv_timeout(fd.get(), 5s);
    std::string got = test::read_to_end(fd.get());
    std::lock_guard lock(mutex);
    sunk = got;
  });
  const test::Key quota_psk = test::random_key();
  test::ServerSetup setup;
  setup.users = {test::make_user("metered", quota_psk, 0, 1000)};
  start(std::move(setup));

  // 600 bytes to the echo and 600 back cross the 1000-byte quota on the way back: the stream's
  // upstream half stops.
  {
    auto s = open("127.0.0.1", echo_port(), &quota_psk);
    ASSERT_TRUE(s.ok());
    const std::string chunk(600, 'm');
    ASSERT_TRUE(send_frame(*s, FrameType::Data, as_bytes(chunk)).ok());
    EXPECT_EQ(data_until_close(*s), chunk);
  }
  server->users().replace_all({test::make_user("metered", quota_psk, 0, 2000)});
  clock.advance(2s);  // the tag directory looks at the new store

  // With 1200 bytes used, 1200 more cross the raised 2000-byte quota on the way up: the tunnel's
  // half stops, after the upstream got the whole frame.
  auto s = open("127.0.0.1", sink.port(), &quota_psk);
  ASSERT_TRUE(s.ok());
  const std::string chunk(1200, 'u');
  ASSERT_TRUE(send_frame(*s, FrameType::Data, as_bytes(chunk)).ok());
  EXPECT_EQ(data_until_close(*s), "");
  EXPECT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mutex);
    return sunk == chunk;
  }));
}

TEST_F(ServerTest, QuotaReachedInABurstEndsAtTheRecordThatReachesIt) {
  // The destination's burst is read several records at a time; nothing past the record that
  // reaches the quota may be sent, as when records are read one by one.
  const test::Key quota_psk = test::random_key();
  test::ServerSetup setup;
  constexpr uint64_t QUOTA = 20'000;
  setup.users = {test::make_user("metered", quota_psk, 0, QUOTA)};
  start(std::move(setup));
  test::LoopbackService burst([](UniqueFd fd) {
    (void)test::send_text(fd.get(), std::string(20 * MAX_FRAME_PAYLOAD, 'b'));
    test::read_to_end(fd.get());
  });
  auto s = open("127.0.0.1", burst.port(), &quota_psk);
  ASSERT_TRUE(s.ok());
  size_t got = 0;
  for (;;) {
    auto f = recv_frame(*s);
    if (!f || f->type != FrameType::Data) {
      break;
    }
    got += f->payload.size();
  }
  EXPECT_GE(got, QUOTA);
  EXPECT_LT(got, QUOTA + MAX_FRAME_PAYLOAD);
}

// Revalidation looks the user up again at most every two seconds, in each direction.
TEST_F(ServerTest, StreamEndsAtTheNextLookOnceTheUserIsRemovedOrExpired) {
  const struct {
    const char* what;
    bool remove;  // else the account expires
  } kCases[] = {{"user removed", true}, {"account expired", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::ServerSetup setup;
    setup.users = {test::make_user("alice", psk, now() + 100)};
    start(std::move(setup));
    auto s = open("127.0.0.1", echo_port());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(echo_through(*s, "before"), "before");
    if (c.remove) {
      server->users().replace_all({});
    } else {
      clock.set_wall(clock.wall() + 100s);
    }
    clock.advance(1900ms);
    EXPECT_EQ(echo_through(*s, "still"), "still");
    clock.advance(200ms);
    // The server forwards this frame, then finds the user gone and ends the stream.
    ASSERT_TRUE(send_frame(*s, FrameType::Data, as_bytes("after")).ok());
    const std::string echoed = data_until_close(*s);
    EXPECT_TRUE(echoed.empty() || echoed == "after") << echoed;
  }
}

TEST_F(ServerTest, MaxConnectionsRefusesThenRecovers) {
  test::ServerSetup setup;
  setup.max_connections = 2;
  start(std::move(setup));
  UniqueFd a = test::connect_loopback(server->port, 150ms);
  UniqueFd b = test::connect_loopback(server->port, 150ms);
  EXPECT_FALSE(test::closed_by_peer(a.get()));  // admitted, the server waits for its hello
  EXPECT_FALSE(test::closed_by_peer(b.get()));
  UniqueFd c = test::connect_loopback(server->port, 1s);
  EXPECT_TRUE(test::closed_by_peer(c.get()));
  a.reset();
  EXPECT_TRUE(test::wait_until([&] {
    UniqueFd d = test::connect_loopback(server->port, 100ms);
    return !test::closed_by_peer(d.get());
  }));
}

TEST_F(ServerTest, RateLimitsNonLoopbackPeersOnly) {
  // An IPv4-mapped loopback peer is not exempt: the listener sees ::ffff:127.0.0.1.
  options.handshake_deadline = 30s;  // admitted connections stay open while the test looks
  test::ServerSetup setup;
  setup.bind_address = SocketAddress::from_ip_literal("::ffff:127.0.0.1", 0);
  start(std::move(setup));
  std::vector<UniqueFd> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(test::connect_loopback(server->port, 20ms));
  }
  for (auto& fd : held) {
    ASSERT_FALSE(test::closed_by_peer(fd.get()));
  }
  UniqueFd refused = test::connect_loopback(server->port, 1s);
  EXPECT_TRUE(test::closed_by_peer(refused.get()));
  clock.advance(50ms);
  UniqueFd admitted = test::connect_loopback(server->port, 100ms);
  EXPECT_FALSE(test::closed_by_peer(admitted.get()));
  UniqueFd refused_again = test::connect_loopback(server->port, 1s);
  EXPECT_TRUE(test::closed_by_peer(refused_again.get()));
}

TEST(ServerStop, StopFlagEndsTheAcceptLoopWithinMilliseconds) {
  test::ServerSetup setup;
  test::TestServer server(std::move(setup));
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  server.stop->request_stop();
  ASSERT_TRUE(test::wait_until([&] { return server.ended.load(); }));
  // The stop wakes the idle loop at once; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(server.ended_ok.load());
  EXPECT_FALSE(test::connect_loopback(server.port).valid());
}

TEST_F(ServerTest, RunningOutOfDescriptorsOnlyDelaysAccepting) {
  if (test::SANITIZER_RUNTIME) {
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors itself";
  }
  start();
  UniqueFd queued = test::connect_while_out_of_descriptors(server->port, 50ms);
  ASSERT_TRUE(queued.valid());
  EXPECT_FALSE(server->ended.load());
  auto session = open("127.0.0.1", echo_port());
  ASSERT_TRUE(session.ok()) << session.error().display_text();
  EXPECT_EQ(echo_through(*session, "after"), "after");
}

}  // namespace
}  // namespace kovra
