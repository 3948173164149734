/*
 * Checks the client's self test as a whole, where the worker must deliver a pass text and leave no
 * descriptor or detached thread behind, and in pieces, where the SOCKS5 and HTTP CONNECT exchanges
 * meet ports that cannot serve them and the failure text is compared. The fixture runs a real
 * local proxy and echo server on loopback, with the proxy's tunnel server set to a port that was
 * just closed. Teardown stops both services before it waits for the detached client threads.
 */
#include "app/self_test.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/jobs.hpp"
#include "kovra/crypto/random.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/tunnel/echo_server.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "support/loopback.hpp"

namespace kovra::app {
namespace {

const std::string PASS_TEXT =
    "PASS: Kovra v2 ML-KEM-768 + X25519 + ChaCha20-Poly1305 verified (SOCKS5 + HTTP CONNECT, 91 bytes echoed)";

// wait_for_detached_threads gives the proxy's client threads time to see their streams close.
void wait_for_detached_threads() { (void)test::wait_for_detached(0); }

TEST(SelfTest, PassesAndLeavesNothingBehind) {
  wait_for_detached_threads();
  // Counted only once earlier detached threads have ended: a descriptor one of them still held
  // would be in this number but not in the later one.
  size_t fds_before = test::open_fd_count();
  ResultMailbox mailbox;
  BusyFlag busy;
  // The caller takes the flag and the worker clears it, so it must be set here for the check after
  // the run to prove anything.
  ASSERT_TRUE(busy.try_start());
  self_test_worker(mailbox, busy);
  EXPECT_FALSE(busy.is_set());
  std::optional<std::string> text = mailbox.take();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, PASS_TEXT);
  EXPECT_FALSE(mailbox.take().has_value());
  wait_for_detached_threads();
  EXPECT_EQ(live_detached_threads(), 0u);
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

TEST(SelfTest, RunsAgainAfterAPass) {
  EXPECT_EQ(run_self_test(), PASS_TEXT);
  EXPECT_EQ(run_self_test(), PASS_TEXT);
}

TEST(SelfTestText, Failures) {
  EXPECT_EQ(self_test_text(Err{TunnelError::remote(SOCKS5_ECHO_MISMATCH)}), "FAIL: remote error: SOCKS5 echo mismatch");
  EXPECT_EQ(self_test_text(Err{TunnelError(IoError::unexpected_eof())}),
            "FAIL: I/O error: failed to fill whole buffer");
}

// A real local proxy whose tunnel server does not exist: the proxy answers, the tunnel fails.
class UnreachableServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto closed = bind_loopback();
    ASSERT_TRUE(closed.ok());
    // The port is read while the socket is open; after the reset only the number is left.
    uint16_t server_port = test::port_of(closed->get());
    closed.value().reset();  // nothing listens there any more

    auto echo = bind_loopback();
    ASSERT_TRUE(echo.ok());
    echo_port_ = test::port_of(echo->get());
    // The original descriptor moves into the echo thread, so this duplicate of the same listening
    // socket is what TearDown can still reach.
    echo_wake_ = std::move(dup_cloexec(echo.value().get()).value());
    auto echo_fd = std::make_shared<UniqueFd>(std::move(echo.value()));
    echo_ = JoinableThread([echo_fd] { run_echo_server(std::move(*echo_fd)); });

    auto proxy = bind_loopback();
    ASSERT_TRUE(proxy.ok());
    proxy_port_ = test::port_of(proxy->get());
    auto target = std::make_shared<ProxyTarget>();
    target->server = "127.0.0.1:" + std::to_string(server_port);
    // Random keys are enough, because the connection to the closed port fails before a handshake
    // could use them.
    random_bytes(target->server_public_key);
    random_bytes(target->psk.bytes());
    auto proxy_fd = std::make_shared<UniqueFd>(std::move(proxy.value()));
    proxy_ = JoinableThread([proxy_fd, target, stop = stop_] {
      run_local_proxy_task(std::move(*proxy_fd), *target, stop, new_traffic_counters());
    });
  }
  void TearDown() override {
    raise_stop(stop_);
    proxy_.join();
    // The echo thread is given no stop flag; shutting down its listening socket ends it, and
    // without that the join would wait.
    shutdown_socket(echo_wake_.get(), SHUT_RDWR);
    echo_.join();
    wait_for_detached_threads();
  }

  StopFlag stop_ = make_stop_flag();
  uint16_t echo_port_ = 0;
  uint16_t proxy_port_ = 0;
  UniqueFd echo_wake_;
  JoinableThread echo_;
  JoinableThread proxy_;
};

TEST_F(UnreachableServer, Socks5ConnectFails) {
  EXPECT_EQ(self_test_text(socks5_exchange(proxy_port_, echo_port_)), "FAIL: remote error: SOCKS5 CONNECT failed");
}

TEST_F(UnreachableServer, HttpConnectFailsOnTheBadGateway) {
  EXPECT_EQ(self_test_text(http_connect_exchange(proxy_port_, echo_port_)), "FAIL: remote error: HTTP CONNECT failed");
}

// The echo service as the "proxy": it sends every request back, which is no proxy's answer.
TEST_F(UnreachableServer, AnswersThatAreNoProxyRepliesFail) {
  // A greeting sent back has the client's method count where a SOCKS5 reply has the chosen method,
  // so the exchange ends at its first step.
  EXPECT_EQ(self_test_text(socks5_exchange(echo_port_, echo_port_)), "FAIL: remote error: SOCKS5 greeting failed");
  EXPECT_EQ(self_test_text(http_connect_exchange(echo_port_, echo_port_)), "FAIL: remote error: HTTP CONNECT failed");
}

TEST(SelfTestExchange, NoProxyIsAnIoError) {
  auto closed = bind_loopback();
  ASSERT_TRUE(closed.ok());
  uint16_t port = test::port_of(closed->get());
  closed.value().reset();
  std::string text = self_test_text(socks5_exchange(port, 9));
  // The system's error text may vary, so only the prefix is fixed and some text must follow it.
  EXPECT_EQ(text.rfind("FAIL: I/O error: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("FAIL: I/O error: ").size());
}

}  // namespace
}  // namespace kovra::app
