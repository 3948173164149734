// Faults on the tunnel's path, all on 127.0.0.1: a server that dies mid-stream, a record
// damaged on the wire, peers that stop reading, and a fallback that never answers. In every
// case the affected connection closes within its bound and nothing is left running.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/streams.hpp"
#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::StreamResult;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// ForkedServer runs a tunnel server in a child process, so it can be killed outright.
class ForkedServer {
 public:
  explicit ForkedServer(const test::Key& psk) {
    const test::Key secret = test::random_key();
    x25519::public_key(secret, public_key);
    auto listener = bind_loopback();
    port = test::port_of(listener->get());
    pid_ = fork();
    if (pid_ == 0) {
      ServerConfig config;
      config.allow_private_destinations = true;
      config.users = std::make_shared<UserStore>(std::vector<UserRecord>{test::make_user("faults", psk)});
      config.stop = std::make_shared<StopSignal>();
      config.server_secret = Secret<32>(std::span<const uint8_t, 32>(secret));
      config.listener = std::move(*listener);
      (void)run_tunnel_server(std::move(config));
      _exit(0);
    }
  }
  ~ForkedServer() { kill_now(); }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  bool started() const { return pid_ > 0; }

  test::Key public_key{};
  uint16_t port = 0;

 private:
  pid_t pid_ = -1;
};

// Firehose sends without end to whoever connects, until its peer is gone or a second passes
// without progress.
void firehose(UniqueFd fd) {
  set_send_timeout(fd.get(), 1s);
  std::vector<uint8_t> chunk(test::STREAM_CHUNK_LEN, 0x77);
  while (write_all(fd.get(), chunk)) {
  }
}

TEST(Faults, ServerKilledMidDownloadIsAResetToTheLocalProgramAndNothingHangs) {
  // Forked first, while this process has a single thread.
  const test::Key psk = test::random_key();
  ForkedServer server(psk);
  ASSERT_TRUE(server.started());
  const size_t detached_before = live_detached_threads();
  {
    test::LoopbackService source(firehose);
    test::TestProxy proxy(server.address(), server.public_key, psk);
    UniqueFd fd = test::socks_open(proxy.port, source.port(), 10s);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(test::read_n(fd.get(), 1 << 20).size(), 1u << 20);

    server.kill_now();
    const auto killed_at = SteadyClock::now();
    // What was already relayed may still be read, but the stream must end as an error: a plain
    // end of stream would pass the cut download off as complete.
    const test::ReadAll rest = test::read_all(fd.get());
    EXPECT_EQ(test::peer_end_name(rest.end), test::peer_end_name(test::PeerEnd::Reset));
    EXPECT_LT(seconds_since(killed_at), 5.0);

    // A new stream is refused at once: the server is gone.
    UniqueFd again = test::connect_loopback(proxy.port);
    ASSERT_TRUE(test::send_text(again.get(), std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13)));
    EXPECT_EQ(test::read_to_end(again.get()), std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  }
  EXPECT_TRUE(test::wait_for_detached(detached_before));
}

// TamperingRelay stands between the local proxy and the server and flips one bit of the
// server-to-client bytes of the `victim`-th connection (counting from 0) at `offset`.
class TamperingRelay {
 public:
  TamperingRelay(uint16_t server_port, size_t victim, size_t offset)
      : service_([this, server_port, victim, offset](UniqueFd client) {
          const size_t index = accepted_++;
          UniqueFd upstream = test::connect_loopback(server_port, 30s);
          if (!upstream.valid()) {
            return;
          }
          set_recv_timeout(client.get(), 30s);
          const int up = upstream.get();
          const int down = client.get();
          JoinableThread to_server([up, down] { copy(down, up, SIZE_MAX); });
          copy(up, down, index == victim ? offset : SIZE_MAX);
          ::shutdown(down, SHUT_RDWR);
          ::shutdown(up, SHUT_RDWR);
          to_server.join();
        }) {}
  std::string address() const { return service_.address(); }

 private:
  static void copy(int from, int to, size_t flip_at) {
    std::vector<uint8_t> buf(16384);
    for (size_t seen = 0;;) {
      auto n = recv_some(from, buf);
      if (!n || *n == 0) {
        break;
      }
      if (flip_at >= seen && flip_at < seen + *n) {
        buf[flip_at - seen] ^= 0x10;
      }
      seen += *n;
      if (!write_all(to, std::span<const uint8_t>(buf.data(), *n))) {
        break;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::atomic<size_t> accepted_{0};
  test::LoopbackService service_;
};

TEST(Faults, OneFlippedBitEndsItsOwnStreamOnlyAndDeliversNothingDamaged) {
  constexpr size_t STREAMS = 4;
  constexpr size_t VICTIM = 1;
  constexpr uint64_t LEN = 2 << 20;
  const test::Key psk = test::random_key();
  test::ServerSetup setup;
  setup.users.push_back(test::make_user("faults", psk));
  test::TestServer server(std::move(setup));
  test::CheckedSink sink;
  // Well into the download: past the ServerHello, the ConnectOk and the upload's hash.
  TamperingRelay relay(server.port, VICTIM, 600'000);
  test::TestProxy proxy(relay.address(), server.public_key, psk);

  // Opened one by one, so the relay's connection order is the streams' order.
  std::vector<UniqueFd> fds;
  for (size_t i = 0; i < STREAMS; ++i) {
    fds.push_back(test::socks_open(proxy.port, sink.port(), 20s));
    ASSERT_TRUE(fds.back().valid());
  }
  std::array<StreamResult, STREAMS> results{};
  {
    std::vector<JoinableThread> clients;
    for (size_t i = 0; i < STREAMS; ++i) {
      clients.emplace_back([&, i] { results[i] = test::run_checked_stream(fds[i].get(), 0x700 + i, LEN); });
    }
  }
  for (size_t i = 0; i < STREAMS; ++i) {
    SCOPED_TRACE(i);
    // The damaged record is refused: its stream ends short, never with a wrong byte.
    EXPECT_EQ(results[i], i == VICTIM ? StreamResult::DownloadFailed : StreamResult::Ok);
  }
}

TEST(Faults, ALocalProgramThatStopsReadingIsDroppedAfterTheSendTimeout) {
  const test::Key psk = test::random_key();
  test::ServerSetup setup;
  setup.users.push_back(test::make_user("faults", psk));
  test::TestServer server(std::move(setup));
  test::LoopbackService service(firehose);
  LocalProxyOptions options;
  options.relay.timeout = 300ms;  // stands in for the 180 s bound
  test::TestProxy proxy(server.address(), server.public_key, psk, options);
  const size_t detached_before = live_detached_threads();

  UniqueFd fd = test::socks_open(proxy.port, service.port(), 10s);
  ASSERT_TRUE(fd.valid());
  const auto start = SteadyClock::now();
  // The program reads nothing; the proxy's write to it blocks, then gives up.
  EXPECT_TRUE(test::wait_until([&] { return proxy.counters->active_connections.load() == 0; }, 10s));
  EXPECT_TRUE(test::wait_for_detached(detached_before, 10s));
  // Both ends of the tunnel are gone by then: the server's connection threads are counted too.
  EXPECT_LT(seconds_since(start), 5.0);
}

TEST(Faults, ADestinationThatStopsReadingIsDroppedAfterTheServersSendTimeout) {
  const test::Key psk = test::random_key();
  test::ServerSetup setup;
  setup.users.push_back(test::make_user("faults", psk));
  setup.options.relay_timeout = 300ms;
  test::TestServer server(std::move(setup));
  std::atomic<bool> release{false};
  test::LoopbackService deaf([&](UniqueFd) {
    // Holds the connection open and reads nothing until the test ends.
    test::wait_until([&] { return release.load(); }, 30s);
  });
  test::TestProxy proxy(server.address(), server.public_key, psk);

  UniqueFd fd = test::socks_open(proxy.port, deaf.port(), 10s);
  ASSERT_TRUE(fd.valid());
  // Short waits, so a write that cannot progress gives way to a look at whether the proxy
  // has closed the stream (the program reads its end of stream then).
  set_send_timeout(fd.get(), 200ms);
  set_recv_timeout(fd.get(), 50ms);
  const auto start = SteadyClock::now();
  std::vector<uint8_t> chunk(test::STREAM_CHUNK_LEN, 0x44);
  size_t sent = 0;
  bool closed = false;
  while (!closed && sent < (1u << 30) && seconds_since(start) < 8.0) {
    if (write_all(fd.get(), chunk)) {
      sent += chunk.size();
    } else {
      closed = test::closed_by_peer(fd.get());
    }
  }
  // The upload ended because the stream was closed, long before a gigabyte went anywhere.
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 1u << 30);
  EXPECT_LT(seconds_since(start), 8.0);
  EXPECT_TRUE(test::wait_until([&] { return proxy.counters->active_connections.load() == 0; }, 10s));
  release = true;
}

TEST(Faults, AFallbackThatNeverAnswersIsLetGoAfterItsTimeout) {
  std::atomic<size_t> fallback_read{0};
  std::atomic<bool> release{false};
  test::LoopbackService silent([&](UniqueFd fd) {
    // Reads whatever comes and never says a word.
    set_recv_timeout(fd.get(), 50ms);
    std::array<uint8_t, 4096> buf{};
    while (!release.load()) {
      auto n = recv_some(fd.get(), buf);
      if (n && *n == 0) {
        break;
      }
      if (n) {
        fallback_read += *n;
      }
    }
  });
  test::ServerSetup setup;
  setup.fallback = silent.address();
  setup.max_connections = 1;  // the prober's slot must come back for the next one
  setup.options.fallback_timeout = 300ms;
  test::TestServer server(std::move(setup));
  const size_t detached_before = live_detached_threads();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UniqueFd probe = test::connect_loopback(server.port, 10s);
    ASSERT_TRUE(probe.valid());
    const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    ASSERT_TRUE(test::send_text(probe.get(), request));
    const auto start = SteadyClock::now();
    EXPECT_EQ(test::read_to_end(probe.get()), "");
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(test::wait_until([&] { return fallback_read.load() >= request.size() * static_cast<size_t>(round + 1); }));
    EXPECT_TRUE(test::wait_for_detached(detached_before));
  }
  release = true;
}

TEST(Faults, AFallbackThatNeverTakesTheConnectionIsGivenUpAfterTheConnectTimeout) {
  // A listener whose accept queue is full: the kernel drops further connection attempts, so a
  // connect to it neither succeeds nor fails until its time limit.
  UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(full.valid());
  const auto any = SocketAddress::from_ip_literal("127.0.0.1", 0);
  ASSERT_EQ(::bind(full.get(), any->get(), any->len), 0);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  const auto address = local_address(full.get());
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 8; ++i) {
    auto fd = connect_with_timeout(*address, 200ms);
    if (!fd) {
      break;  // the queue is full
    }
    queued.push_back(std::move(*fd));
  }
  ASSERT_LT(queued.size(), 8u) << "the listener's queue never filled";

  test::ServerSetup setup;
  setup.fallback = address->to_text();
  setup.options.fallback_connect_timeout = 300ms;
  test::TestServer server(std::move(setup));
  const size_t detached_before = live_detached_threads();
  UniqueFd probe = test::connect_loopback(server.port, 10s);
  ASSERT_TRUE(probe.valid());
  ASSERT_TRUE(test::send_text(probe.get(), "GET / HTTP/1.1\r\n\r\n"));
  const auto start = SteadyClock::now();
  EXPECT_EQ(test::read_to_end(probe.get()), "");
  EXPECT_LT(seconds_since(start), 2.0);  // the 300 ms limit, not the 4 s default
  EXPECT_TRUE(test::wait_for_detached(detached_before));
}

}  // namespace
}  // namespace kovra
