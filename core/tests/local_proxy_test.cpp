// The local SOCKS5 and HTTP proxy in front of a real tunnel server, with local targets: every
// reply byte for byte, the head rewrite as the target sees it, and the counters.

#include "kovra/tunnel/client/local_proxy.hpp"

#include <gtest/gtest.h>

#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string port_be(uint16_t port) { return bytes({static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}); }

// HttpResponder records one request head and answers with a fixed page.
class HttpResponder {
 public:
  explicit HttpResponder(const char* ip = "127.0.0.1")
      : service_(
            [this](UniqueFd fd) {
              std::string head;
              while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
                std::string b = test::read_n(fd.get(), 1);
                if (b.empty()) {
                  return;
                }
                head += b;
              }
              {
                std::lock_guard lock(mutex_);
                head_ = head;
              }
              test::send_text(fd.get(), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
            },
            ip) {}
  uint16_t port() const { return service_.port(); }
  std::string head() {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  std::mutex mutex_;
  std::string head_;
  test::LoopbackService service_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_ = test::open_fd_count();
    threads_ = live_detached_threads();
    test::ServerSetup setup;
    setup.users.push_back(test::make_user("alice", psk));
    server = std::make_unique<test::TestServer>(std::move(setup));
    proxy = std::make_unique<test::TestProxy>(server->address(), server->public_key, psk);
  }
  void TearDown() override {
    proxy.reset();
    server.reset();
    echo.reset();
    EXPECT_TRUE(test::wait_for_detached(threads_));
    EXPECT_TRUE(test::wait_until([this] { return test::open_fd_count() <= fds_; }));
  }
  UniqueFd client() { return test::connect_loopback(proxy->port); }

  test::Key psk = test::random_key();
  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<test::TestProxy> proxy;
  std::unique_ptr<test::LoopbackService> echo = std::make_unique<test::LoopbackService>(test::echo_connection);
  std::unique_ptr<test::LoopbackService> echo6 = std::make_unique<test::LoopbackService>(test::echo_connection, "::1");

 private:
  size_t fds_ = 0;
  size_t threads_ = 0;
};

const std::string kSocksSuccess = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

TEST_F(ProxyTest, Socks5ConnectsEachAddressType) {
  const struct {
    const char* what;
    std::string address;  // ATYP and address bytes
    uint16_t port;
  } kCases[] = {
      {"ipv4", bytes({1, 127, 0, 0, 1}), echo->port()},
      {"domain", bytes({3, 9}) + "localhost", echo->port()},
      {"ipv6", bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), echo6->port()},
  };
  uint64_t streams = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = client();
    ASSERT_TRUE(test::send_text(fd.get(), bytes({5, 2, 2, 0})));
    EXPECT_EQ(test::read_n(fd.get(), 2), bytes({5, 0}));
    ASSERT_TRUE(test::send_text(fd.get(), bytes({5, 1, 0}) + c.address + port_be(c.port)));
    EXPECT_EQ(test::read_n(fd.get(), 10), kSocksSuccess);
    const int accepted = test::peer_socket_of(fd.get());
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(test::nodelay_on(accepted));
    ASSERT_TRUE(test::send_text(fd.get(), "ping through socks"));
    EXPECT_EQ(test::read_n(fd.get(), 18), "ping through socks");
    ++streams;
  }
  EXPECT_EQ(proxy->counters->total_connections.load(), streams);
  // Both directions count a chunk just after writing it, so the last counts may trail the read.
  EXPECT_TRUE(test::wait_until([&] { return proxy->counters->bytes_up.load() == 18 * streams; }));
  EXPECT_TRUE(test::wait_until([&] { return proxy->counters->bytes_down.load() == 18 * streams; }));
  EXPECT_TRUE(test::wait_until([&] { return proxy->counters->active_connections.load() == 0; }));
}

TEST_F(ProxyTest, Socks5Refusals) {
  const struct {
    const char* what;
    std::string sent;
    std::string reply;
  } kCases[] = {
      {"only user/password offered", bytes({5, 1, 2}), bytes({5, 0xFF})},
      {"no methods", bytes({5, 0}), bytes({5, 0xFF})},
      {"bind", bytes({5, 1, 0, 5, 2, 0, 1}), bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"udp associate", bytes({5, 1, 0, 5, 3, 0, 1}), bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"request version 4", bytes({5, 1, 0, 4, 1, 0, 1}), bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"address type 5", bytes({5, 1, 0, 5, 1, 0, 5}), bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"domain not utf-8", bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xC3, 0x28}), bytes({5, 0})},
      {"refused upstream", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_be(test::closed_port()),
       bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"neither socks nor http", "g", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = client();
    ASSERT_TRUE(test::send_text(fd.get(), c.sent));
    EXPECT_EQ(test::read_to_end(fd.get()), c.reply);
  }
}

TEST_F(ProxyTest, TunnelFailuresGive0505And502) {
  test::TestProxy dead("127.0.0.1:" + std::to_string(test::closed_port()), server->public_key, psk);
  UniqueFd socks = test::connect_loopback(dead.port);
  ASSERT_TRUE(test::send_text(socks.get(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})));
  EXPECT_EQ(test::read_to_end(socks.get()), bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));

  UniqueFd http = test::connect_loopback(dead.port);
  ASSERT_TRUE(test::send_text(http.get(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(test::read_to_end(http.get()), "HTTP/1.1 502 Bad Gateway\r\n\r\n");

  UniqueFd get = test::connect_loopback(dead.port);
  ASSERT_TRUE(test::send_text(get.get(), "GET http://example.com/ HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(test::read_to_end(get.get()), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

TEST_F(ProxyTest, HttpConnectRelays) {
  UniqueFd fd = client();
  ASSERT_TRUE(
      test::send_text(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(echo->port()) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(test::read_n(fd.get(), 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(test::send_text(fd.get(), "tls bytes"));
  EXPECT_EQ(test::read_n(fd.get(), 9), "tls bytes");
}

TEST_F(ProxyTest, PlainHttpGetIsRewrittenAndRelayed) {
  HttpResponder v4;
  HttpResponder v6("::1");
  const struct {
    std::string request;
    HttpResponder* target;
    std::string head_seen;
  } kCases[] = {
      {"GET http://127.0.0.1:" + std::to_string(v4.port()) +
           "/x?y HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\nPROXY-CONNECTION: x\r\nConnection: "
           "keep-alive\r\nConnection-Token: kept\r\nProxy-Authorization: Basic eA==\r\n\r\n",
       &v4, "GET /x?y HTTP/1.1\r\nHost: a\r\nConnection-Token: kept\r\nConnection: close\r\n\r\n"},
      {"GET http://[::1]:" + std::to_string(v6.port()) + "/x HTTP/1.0\r\nAccept: */*\r\n\r\n", &v6,
       "GET /x HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    const uint64_t up_before = proxy->counters->bytes_up.load();
    UniqueFd fd = client();
    ASSERT_TRUE(test::send_text(fd.get(), c.request));
    EXPECT_EQ(test::read_to_end(fd.get()), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(c.target->head(), c.head_seen);
    EXPECT_EQ(proxy->counters->bytes_up.load() - up_before, c.head_seen.size());
  }
}

TEST_F(ProxyTest, HttpRefusals) {
  const struct {
    const char* what;
    std::string sent;
    std::string reply;
  } kCases[] = {
      {"user information", "GET http://u:p@127.0.0.1/ HTTP/1.1\r\n\r\n", ""},
      {"relative target", "GET / HTTP/1.1\r\n\r\n", ""},
      {"connect without port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", ""},
      {"port zero", "GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", ""},
      {"not utf-8", "GET http://127.0.0.1/\xff HTTP/1.1\r\n\r\n", ""},
      {"head of 12288 bytes without its end", "G" + std::string(12287, 'x'), "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = client();
    ASSERT_TRUE(test::send_text(fd.get(), c.sent));
    EXPECT_EQ(test::read_to_end(fd.get()), c.reply);
  }
}

TEST_F(ProxyTest, RefusalsArriveWholeWhileInputIsPending) {
  // Closing on unread input resets the connection, and a program that meets the reset before
  // (or while) reading may never see the reply. Each refusal here leaves input unread.
  test::TestProxy dead("127.0.0.1:" + std::to_string(test::closed_port()), server->public_key, psk);
  const std::string pending(4000, 'p');
  const struct {
    const char* what;
    bool tunnel_down;
    std::string sent;
    std::string reply;
  } kCases[] = {
      {"no acceptable method", false, bytes({5, 1, 2}) + pending, bytes({5, 0xFF})},
      {"bind", false, bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}) + pending,
       bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"udp associate", false, bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 53}) + pending,
       bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"address type 5", false, bytes({5, 1, 0, 5, 1, 0, 5}) + pending, bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"socks tunnel down", true, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}) + pending,
       bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"head too long", false, "G" + std::string(HTTP_HEAD_MAX_LEN, 'x') + pending, "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"http tunnel down", true, "POST http://example.com/ HTTP/1.1\r\nContent-Length: 4000\r\n\r\n" + pending,
       "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = test::connect_loopback(c.tunnel_down ? dead.port : proxy->port);
    ASSERT_TRUE(test::send_text(fd.get(), c.sent));
    const test::ReadAll got = test::read_all(fd.get());
    EXPECT_EQ(got.bytes, c.reply);
    EXPECT_EQ(test::peer_end_name(got.end), test::peer_end_name(test::PeerEnd::Orderly));
  }
}

TEST_F(ProxyTest, AHeadTrickledInEndsAtTheOverallLimit) {
  LocalProxyOptions options;
  options.head_timeout = 300ms;  // stands in for the 30 s bound
  test::TestProxy slow_reader(server->address(), server->public_key, psk, options);
  UniqueFd fd = test::connect_loopback(slow_reader.port);
  const std::string head = "GET http://127.0.0.1:" + std::to_string(echo->port()) +
                           "/ HTTP/1.1\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  // Every byte comes well within the per-read limit, and the head as a whole would take 3 s.
  JoinableThread trickle([&] {
    for (char b : head) {
      if (!test::send_text(fd.get(), std::string(1, b))) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const test::ReadAll got = test::read_all(fd.get());
  const auto took = std::chrono::steady_clock::now() - start;
  trickle.join();
  EXPECT_EQ(got.bytes, "");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST_F(ProxyTest, HeadOfExactlyTheLimitIsAccepted) {
  HttpResponder target;
  std::string start = "GET http://127.0.0.1:" + std::to_string(target.port()) + "/ HTTP/1.1\r\nX-Pad: ";
  std::string request = start + std::string(HTTP_HEAD_MAX_LEN - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(request.size(), HTTP_HEAD_MAX_LEN);
  UniqueFd fd = client();
  ASSERT_TRUE(test::send_text(fd.get(), request));
  EXPECT_EQ(test::read_to_end(fd.get()), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST_F(ProxyTest, StopEndsAcceptingWithinMillisecondsWhileStreamsGoOn) {
  UniqueFd fd = client();
  ASSERT_TRUE(test::send_text(fd.get(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_be(echo->port())));
  EXPECT_EQ(test::read_n(fd.get(), 12), bytes({5, 0}) + kSocksSuccess);

  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  proxy->stop->request_stop();
  ASSERT_TRUE(test::wait_until([&] { return proxy->ended.load(); }));
  // The stop wakes the idle loop at once; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(test::connect_loopback(proxy->port).valid());

  ASSERT_TRUE(test::send_text(fd.get(), "still here"));
  EXPECT_EQ(test::read_n(fd.get(), 10), "still here");
}

TEST_F(ProxyTest, RunningOutOfDescriptorsOnlyDelaysAccepting) {
  if (test::SANITIZER_RUNTIME) {
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors itself";
  }
  // The connection waits in the listen queue while every accept fails with EMFILE.
  UniqueFd fd = test::connect_while_out_of_descriptors(proxy->port, 50ms);
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(proxy->ended.load());
  ASSERT_TRUE(test::send_text(fd.get(), bytes({5, 1, 2})));
  EXPECT_EQ(test::read_n(fd.get(), 2), bytes({5, 0xFF}));
}

}  // namespace
}  // namespace kovra
