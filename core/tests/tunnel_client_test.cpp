// open_tunnel against the real server and against scripted peers that answer the way a real
// server never does.

#include "kovra/tunnel/client/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kovra/transport/record.hpp"
#include "support/private_network.hpp"
#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

TunnelClientOptions quick() {
  TunnelClientOptions o;
  o.io_timeout = 300ms;
  o.connect_timeout = 1s;
  return o;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_ = test::open_fd_count();
    threads_ = live_detached_threads();
    x25519::public_key(server_secret, server_public);
  }
  void TearDown() override {
    EXPECT_TRUE(test::wait_for_detached(threads_));
    EXPECT_TRUE(test::wait_until([this] { return test::open_fd_count() <= fds_; }));
  }
  TunnelResult<TunnelSession> open(const std::string& server, std::string_view host = "127.0.0.1", uint16_t port = 80) {
    return open_tunnel(server, server_public, psk, as_bytes(host), port, quick());
  }

  test::Key server_secret = test::random_key();
  test::Key server_public{};
  test::Key psk = test::random_key();

 private:
  size_t fds_ = 0;
  size_t threads_ = 0;
};

// HelloWriter sends the server's answer to a ClientHello, given the genuine ServerHello body.
using HelloWriter = std::function<bool(int fd, const ServerHelloBody& body)>;

bool write_genuine_hello(int fd, const ServerHelloBody& body) { return write_server_hello(fd, body).ok(); }

// ScriptedServer completes the handshake like the real server (or answers as `hello` says),
// then answers the Connect frame with the frame it was given.
class ScriptedServer {
 public:
  ScriptedServer(const test::Key& secret, const test::Key& psk, FrameType type, std::vector<uint8_t> payload,
                 HelloWriter hello = write_genuine_hello)
      : secret_(secret),
        psk_(psk),
        type_(type),
        payload_(std::move(payload)),
        hello_(std::move(hello)),
        service_([this](UniqueFd fd) { serve(std::move(fd)); }) {}
  std::string address() const { return service_.address(); }

 private:
  void serve(UniqueFd fd) {
    std::array<uint8_t, RECORD_HEADER_LEN> header{};
    ClientHelloBody body{};
    if (!read_exact(fd.get(), header) || !read_exact(fd.get(), body)) {
      return;
    }
    const ClientHelloView view = view_client_hello(body);
    Secret<32> dh_es;
    if (!x25519::shared_secret(secret_, view.client_ephemeral_public, dh_es.bytes())) {
      return;
    }
    auto answer = build_server_hello(ServerIdentity(secret_), body, dh_es.bytes(), psk_);
    if (!answer || !hello_(fd.get(), answer->hello)) {
      return;
    }
    TunnelSession s(std::move(answer->send), std::move(answer->receive), std::move(fd));
    set_recv_timeout(s.fd(), 2s);
    if (!recv_frame(s)) {
      return;
    }
    (void)send_frame(s, type_, payload_);
    while (recv_frame(s)) {
    }
  }

  test::Key secret_;
  test::Key psk_;
  FrameType type_;
  std::vector<uint8_t> payload_;
  HelloWriter hello_;
  // Last, so its workers are joined before the fields they read are gone.
  test::LoopbackService service_;
};

TEST_F(ClientTest, ServerThatClosesOrStaysSilentIsAnIoError) {
  test::LoopbackService closes([](UniqueFd) {});
  auto closed = open(closes.address());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), TunnelError::Kind::Io);

  test::LoopbackService silent([](UniqueFd fd) { test::read_to_end(fd.get()); });
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = open(silent.address());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), TunnelError::Kind::Io);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ClientTest, BadServerTextIsInvalidTargetWithoutAnyConnection) {
  test::LoopbackService service([](UniqueFd) {});
  const std::string port = std::to_string(service.port());
  for (const std::string& text : {std::string("127.0.0.1"), std::string("127.0.0.1:70000"), std::string("localhost"),
                                  std::string("[::1]"), std::string("127.0.0.1:" + port + "x")}) {
    SCOPED_TRACE(text);
    auto r = open(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TunnelError::Kind::InvalidTarget);
  }
  EXPECT_EQ(service.accepted(), 0u);
}

TEST_F(ClientTest, EveryAddressRefusingCannotReachTheServer) {
  for (const std::string& text :
       {"127.0.0.1:" + std::to_string(test::closed_port()), "localhost:" + std::to_string(test::closed_port())}) {
    SCOPED_TRACE(text);
    auto r = open(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TunnelError::Kind::Remote);
    EXPECT_EQ(r.error().remote_text(), "cannot reach Kovra server");
  }
}

TEST_F(ClientTest, AnswersOtherThanConnectOk) {
  const struct {
    const char* what;
    FrameType type;
    std::string payload;
    std::string text;
  } kCases[] = {
      {"error text", FrameType::Error, "upstream connect failed", "upstream connect failed"},
      {"invalid utf-8", FrameType::Error, "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"data", FrameType::Data, "hello", "unexpected server response"},
      {"pong", FrameType::Pong, "", "unexpected server response"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(server_secret, psk, c.type, std::vector<uint8_t>(c.payload.begin(), c.payload.end()));
    auto r = open(server.address());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TunnelError::Kind::Remote);
    EXPECT_EQ(r.error().remote_text(), c.text);
  }
}

TEST_F(ClientTest, RealServerErrorsReachTheCaller) {
  test::ServerSetup setup;
  setup.users.push_back(test::make_user("alice", psk));
  test::TestServer server(std::move(setup));
  server_public = server.public_key;

  auto refused = open(server.address(), "127.0.0.1", test::closed_port());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display_text(), "remote error: upstream connect failed");

  // 16380 host bytes and the port make a payload one byte over a frame's limit.
  auto too_large = open(server.address(), std::string(16380, 'h'), 443);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind(), TunnelError::Kind::Crypto);
  EXPECT_EQ(too_large.error().crypto_error().kind, CryptoErrorKind::FrameTooLarge);

  test::Key wrong = test::random_key();
  auto unknown = open_tunnel(server.address(), server.public_key, wrong, as_bytes("127.0.0.1"), 80, quick());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), TunnelError::Kind::Io);
}

TEST_F(ClientTest, ReachesAServerWrittenAsBracketedIpv6) {
  test::LoopbackService echo(test::echo_connection);
  test::ServerSetup setup;
  setup.users.push_back(test::make_user("alice", psk));
  setup.bind_address = SocketAddress::from_ip_literal("::1", 0);
  test::TestServer server(std::move(setup));
  server_public = server.public_key;
  auto session = open("[::1]:" + std::to_string(server.port), "127.0.0.1", echo.port());
  ASSERT_TRUE(session.ok()) << session.error().display_text();
  EXPECT_TRUE(test::nodelay_on(session->fd()));
  ASSERT_TRUE(send_frame(*session, FrameType::Data, as_bytes("v6")).ok());
  auto back = recv_frame(*session);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(as_text(back->payload), "v6");
}

// Recorder keeps everything a client sent on its last connection and never answers.
class Recorder {
 public:
  std::string address() const { return service_.address(); }
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }
  // received waits for the next connection's bytes (the client closes once it gives up).
  std::string received() {
    EXPECT_TRUE(test::wait_until([this] {
      std::lock_guard lock(mutex_);
      return !received_.empty();
    }));
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::string received_;
  test::LoopbackService service_{[this](UniqueFd fd) {
    std::string got = test::read_to_end(fd.get());
    std::lock_guard lock(mutex_);
    received_ = std::move(got);
  }};
};

// A share made ahead goes into the hello only when it was made for the server being reached.
TEST_F(ClientTest, KeySharesMadeAheadServeOnlyTheirOwnServer) {
  Recorder recorder;
  test::Key other_server{};
  x25519::public_key(test::random_key(), other_server);
  for (bool own_server : {true, false}) {
    SCOPED_TRACE(own_server);
    recorder.clear();
    TunnelClientOptions options = quick();
    options.key_shares = std::make_shared<ClientKeySharePool>(1);
    auto share = ClientKeyShare::generate(own_server ? server_public : other_server);
    ASSERT_TRUE(share.ok());
    const std::string ephemeral_public = test::hex(share->ephemeral_public);
    ASSERT_TRUE(options.key_shares->top_up([&] { return std::optional<ClientKeyShare>(std::move(*share)); }));

    EXPECT_FALSE(open_tunnel(recorder.address(), server_public, psk, as_bytes("127.0.0.1"), 80, options).ok());
    EXPECT_FALSE(options.key_shares->take().has_value());  // taken either way, used at most once
    const std::string sent = recorder.received();
    ASSERT_EQ(sent.size(), CLIENT_HELLO_RECORD_LEN);
    const ClientHelloView view = view_client_hello(
        std::span<const uint8_t, CLIENT_HELLO_LEN>(as_bytes(sent).subspan(RECORD_HEADER_LEN, CLIENT_HELLO_LEN)));
    EXPECT_EQ(test::hex(view.client_ephemeral_public) == ephemeral_public, own_server);
  }
}

TEST_F(ClientTest, HelloIsTheOnlyThingSentBeforeTheServerHello) {
  Recorder recorder;
  auto r = open(recorder.address());
  ASSERT_FALSE(r.ok());  // the recorder never answers: the client times out and closes
  const std::string received = recorder.received();
  ASSERT_EQ(received.size(), CLIENT_HELLO_RECORD_LEN);
  EXPECT_EQ(test::hex(as_bytes(received.substr(0, 5))), "16030104f9");
  EXPECT_EQ(static_cast<uint8_t>(received[5]), PROTOCOL_VERSION);
}

// The ServerHello is one handshake record of exactly 1153 bytes: a wrong header or length is
// refused as such, and never waited out or taken for a failed finish.
TEST_F(ClientTest, ServerHelloHeadersAndLengths) {
  const struct {
    const char* what;
    std::string header;  // in hex
    std::function<std::vector<uint8_t>(const ServerHelloBody&)> body;
    std::optional<TunnelError::Kind> error;  // none: the opening succeeds
  } kCases[] = {
      {"TLS 1.0 minor version", "1603010481", [](auto& b) { return std::vector<uint8_t>(b.begin(), b.end()); },
       std::nullopt},
      {"TLS 1.2 minor version", "1603030481", [](auto& b) { return std::vector<uint8_t>(b.begin(), b.end()); },
       std::nullopt},
      {"minor version 2", "1603020481", [](auto& b) { return std::vector<uint8_t>(b.begin(), b.end()); },
       TunnelError::Kind::InvalidRecordHeader},
      {"application data", "1703030481", [](auto& b) { return std::vector<uint8_t>(b.begin(), b.end()); },
       TunnelError::Kind::InvalidRecordHeader},
      // Read whole, then refused for its length.
      {"1152 bytes", "1603030480", [](auto& b) { return std::vector<uint8_t>(b.begin(), b.end() - 1); },
       TunnelError::Kind::InvalidRecordHeader},
      // Refused from the header alone: no body follows it, so waiting for one would time out.
      {"1154 bytes", "1603030482", [](auto&) { return std::vector<uint8_t>(); },
       TunnelError::Kind::InvalidRecordHeader},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(server_secret, psk, FrameType::ConnectOk, {}, [&c](int fd, const ServerHelloBody& body) {
      return write_all(fd, test::unhex(c.header)).ok() && write_all(fd, c.body(body)).ok();
    });
    auto r = open(server.address());
    ASSERT_EQ(r.ok(), !c.error.has_value()) << (r.ok() ? "" : r.error().display_text());
    if (c.error) {
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().display_text();
    }
  }

  ScriptedServer version_three(server_secret, psk, FrameType::ConnectOk, {}, [](int fd, const ServerHelloBody& body) {
    ServerHelloBody changed = body;
    changed[0] = 3;
    return write_genuine_hello(fd, changed);
  });
  auto r = open(version_three.address());
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), TunnelError::Kind::Crypto);
  EXPECT_EQ(r.error().crypto_error(), CryptoError::unsupported_version(3));
}

// The hello's timestamp is the wall clock in whole seconds, and 0 for a clock before 1970.
TEST_F(ClientTest, HelloTimestampIsWholeSecondsOrZeroBefore1970) {
  const struct {
    std::chrono::milliseconds wall;
    const char* timestamp;  // the field in hex
  } kCases[] = {
      {-std::chrono::hours(24), "0000000000000000"},
      {-500ms, "0000000000000000"},
      {1'000'000'000'700ms, "000000003b9aca00"},
  };
  Recorder recorder;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timestamp);
    recorder.clear();
    ManualClock clock;
    clock.set_wall(WallTime(c.wall));
    TunnelClientOptions options = quick();
    options.clock = &clock;
    EXPECT_FALSE(open_tunnel(recorder.address(), server_public, psk, as_bytes("127.0.0.1"), 80, options).ok());
    const std::string sent = recorder.received();
    ASSERT_EQ(sent.size(), 5u + CLIENT_HELLO_LEN);
    EXPECT_EQ(test::hex(as_bytes(sent.substr(6, 8))), c.timestamp);
  }
}

// A server name that resolves to two addresses, of which the first refuses: the second carries
// the tunnel. The name lives in the hosts file of a network of the test's own.
TEST_F(ClientTest, SecondAddressOfANameServesWhenTheFirstRefuses) {
  if (!test::in_private_network({{}, "127.0.0.1 localhost\n127.0.0.1 kovra-server.test\n::1 kovra-server.test\n"})) {
    return;
  }
  const auto addresses = resolve_host("kovra-server.test", 0);
  ASSERT_TRUE(addresses.has_value());
  ASSERT_EQ(addresses->size(), 2u);
  // The resolver orders the two its own way: the server listens on whichever comes second, at a
  // port where the first has nothing.
  test::ServerSetup setup;
  setup.users.push_back(test::make_user("alice", psk));
  setup.bind_address = (*addresses)[1];
  test::TestServer server(std::move(setup));
  server_public = server.public_key;
  test::LoopbackService echo(test::echo_connection);
  auto session = open("kovra-server.test:" + std::to_string(server.port), "127.0.0.1", echo.port());
  ASSERT_TRUE(session.ok()) << session.error().display_text();
  const auto peer = peer_address(session->fd());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->family(), (*addresses)[1].family());
  ASSERT_TRUE(send_frame(*session, FrameType::Data, as_bytes("second")).ok());
  auto back = recv_frame(*session);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(as_text(back->payload), "second");
}

}  // namespace
}  // namespace kovra
