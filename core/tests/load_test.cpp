// Load through the tunnel benchmark's path (SOCKS5 -> local proxy -> tunnel server -> service),
// all on 127.0.0.1: a thousand concurrent checked streams, then a flood of junk connections at
// the server while legitimate streams run. Under ThreadSanitizer the counts are smaller.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <latch>
#include <map>
#include <mutex>

#include "support/streams.hpp"
#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using test::StreamResult;

const char* result_name(StreamResult r) {
  switch (r) {
    case StreamResult::Ok:
      return "ok";
    case StreamResult::OpenFailed:
      return "open failed";
    case StreamResult::UploadFailed:
      return "upload failed";
    case StreamResult::HashMismatch:
      return "upload hash mismatch";
    case StreamResult::DownloadFailed:
      return "download failed";
    case StreamResult::DownloadMismatch:
      return "download hash mismatch";
    case StreamResult::NoEnd:
      return "no clean end";
  }
  return "?";
}

// raise_fd_limit lifts the soft descriptor limit to the hard one and says whether `need` fit.
bool raise_fd_limit(rlim_t need) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
    return false;
  }
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= need;
}

struct Rig {
  test::Key psk = test::random_key();
  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<test::TestProxy> proxy;
  test::CheckedSink sink;

  explicit Rig(uint64_t max_streams, ServerOptions options = {}) {
    test::ServerSetup setup;
    setup.users.push_back(test::make_user("load", psk));
    setup.max_streams_per_user = max_streams;
    setup.max_connections = 2 * max_streams + 64;
    setup.options = options;
    server = std::make_unique<test::TestServer>(std::move(setup));
    proxy = std::make_unique<test::TestProxy>(server->address(), server->public_key, psk);
  }
};

// Tally counts stream results by kind for one readable failure message.
struct Tally {
  std::mutex mutex;
  std::map<std::string, size_t> counts;
  void add(StreamResult r) {
    std::lock_guard lock(mutex);
    counts[result_name(r)] += 1;
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [name, n] : counts) {
      out += name + ": " + std::to_string(n) + "; ";
    }
    return out;
  }
  size_t ok() {
    std::lock_guard lock(mutex);
    return counts[result_name(StreamResult::Ok)];
  }
};

TEST(Load, AThousandConcurrentStreamsOfOneMegabyteArriveWholeAndLeaveNothingBehind) {
  const size_t streams = test::UNDER_TSAN ? 64 : 1000;
  constexpr uint64_t LEN = 1 << 20;
  // Per stream: the program's socket, the proxy's two and its tunnel's two, the server's two
  // and its upstream's two, the sink's one.
  if (!raise_fd_limit(static_cast<rlim_t>(streams * 12 + 512))) {
    GTEST_SKIP() << "the descriptor limit is too low for " << streams << " streams";
  }
  Rig rig(streams + 16);
  // Let the accept loops settle before the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t fds_before = test::open_fd_count();
  const size_t threads_before = test::thread_count();
  const size_t detached_before = live_detached_threads();

  Tally tally;
  {
    std::latch all_open(static_cast<ptrdiff_t>(streams));
    std::vector<JoinableThread> clients;
    clients.reserve(streams);
    for (size_t i = 0; i < streams; ++i) {
      clients.emplace_back([&, i] {
        UniqueFd fd = test::socks_open(rig.proxy->port, rig.sink.port());
        all_open.arrive_and_wait();  // every stream is open before any byte moves
        tally.add(fd.valid() ? test::run_checked_stream(fd.get(), 0x1000 + i, LEN) : StreamResult::OpenFailed);
      });
    }
  }
  EXPECT_EQ(tally.ok(), streams) << tally.text();
  EXPECT_GE(rig.proxy->counters->bytes_up.load(), streams * (LEN + 16));
  EXPECT_GE(rig.proxy->counters->bytes_down.load(), streams * (LEN + 32));

  EXPECT_TRUE(test::wait_for_detached(detached_before, std::chrono::seconds(20)))
      << live_detached_threads() - detached_before << " threads still running";
  EXPECT_TRUE(test::wait_until([&] { return test::open_fd_count() <= fds_before; }, std::chrono::seconds(10)))
      << test::open_fd_count() - fds_before << " descriptors more than before";
  EXPECT_TRUE(test::wait_until([&] { return test::thread_count() <= threads_before; }, std::chrono::seconds(10)))
      << test::thread_count() << " threads against " << threads_before << " before";
  EXPECT_EQ(rig.proxy->counters->active_connections.load(), 0u);
}

// One junk connection of the flood. Kinds: random bytes; a header and half a hello left open
// until the server's deadline; a genuine hello sent again (a replay); a header then silence.
void junk_connection(uint16_t port, size_t kind, const test::Key& server_public, const ClientHelloBody& replayed) {
  UniqueFd fd = test::connect_loopback(port, std::chrono::seconds(5));
  if (!fd.valid()) {
    return;
  }
  switch (kind % 4) {
    case 0: {
      std::array<uint8_t, 512> junk{};
      random_bytes(junk);
      (void)write_all(fd.get(), std::span<const uint8_t>(junk.data(), size_t{1} + junk[0] + junk[1]));
      break;
    }
    case 1: {
      auto pending = ClientPending::start(server_public, test::random_key(), system_clock().unix_seconds());
      (void)write_all(fd.get(), CLIENT_HELLO_HEADER);
      (void)write_all(fd.get(), std::span<const uint8_t>(pending->hello()).first(CLIENT_HELLO_LEN / 2));
      break;
    }
    case 2:
      (void)write_all(fd.get(), CLIENT_HELLO_HEADER);
      (void)write_all(fd.get(), replayed);
      break;
    default:
      (void)write_all(fd.get(), CLIENT_HELLO_HEADER);
      break;
  }
  // Whatever was sent, the server's only answer is to close (no fallback is set up).
  (void)test::read_to_end(fd.get());
}

TEST(Load, LegitimateStreamsCompleteThroughAFloodOfJunkConnections) {
  const size_t junk_total = test::UNDER_TSAN ? 400 : 5000;
  constexpr size_t JUNK_AT_ONCE = 64;
  constexpr size_t LEGITIMATE = 10;
  constexpr uint64_t LEN = 8 << 20;
  ServerOptions options;
  options.handshake_deadline = std::chrono::milliseconds(300);  // half-sent hellos hold a slot this long
  Rig rig(64, options);

  // A genuine hello, accepted once, to be replayed by the flood.
  ClientHelloBody replayed{};
  {
    test::HandClient hand(rig.server->port, rig.server->public_key, rig.psk, system_clock().unix_seconds());
    replayed = hand.hello;
    ASSERT_TRUE(hand.send_hello());
    ASSERT_TRUE(hand.finish().has_value());
  }

  std::vector<UniqueFd> opened;
  for (size_t i = 0; i < LEGITIMATE; ++i) {
    opened.push_back(test::socks_open(rig.proxy->port, rig.sink.port()));
    ASSERT_TRUE(opened.back().valid());
  }
  Tally tally;
  std::atomic<size_t> flood_done{0};
  {
    std::vector<JoinableThread> legitimate;
    for (size_t i = 0; i < LEGITIMATE; ++i) {
      legitimate.emplace_back([&, i] {
        // Data moves all through the flood, and the last chunk waits for its end.
        tally.add(test::run_checked_stream(opened[i].get(), 0x5000 + i, LEN, [&](uint64_t sent) {
          if (sent + test::STREAM_CHUNK_LEN < LEN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          while (sent + test::STREAM_CHUNK_LEN >= LEN && flood_done.load() < junk_total) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }));
      });
    }
    std::vector<JoinableThread> flood;
    std::atomic<size_t> next{0};
    for (size_t w = 0; w < JUNK_AT_ONCE; ++w) {
      flood.emplace_back([&] {
        for (size_t k = next++; k < junk_total; k = next++) {
          junk_connection(rig.server->port, k, rig.server->public_key, replayed);
          flood_done += 1;
        }
      });
    }
  }
  EXPECT_EQ(flood_done.load(), junk_total);
  EXPECT_EQ(tally.ok(), LEGITIMATE) << tally.text();
  EXPECT_FALSE(rig.server->ended.load());
}

}  // namespace
}  // namespace kovra
