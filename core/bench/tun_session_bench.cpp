// TUN sessions: gateway echo replies through serve_tun over a socket pair. One round trip at a
// time shows the latency of the reader, the packet queue and the writer thread; batches of 64
// show the packet rate the two threads sustain together.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/server/tag_directory.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"
#include "kovra/tunnel/server/tun_session.hpp"
#include "support/keys.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

using test::random_key;

// The source address of the echo requests. It is fixed here, not read from the TunConfig frame, of
// which the constructor checks only the type.
constexpr Ipv4Bytes CLIENT{10, 77, 0, 2};

// BenchSession is one attached session: serve_tun on its own thread, the client's end here.
class BenchSession {
 public:
  BenchSession() {
    test::SocketPair fds(test::NO_TIMEOUT);
    const auto c2s = random_key();
    const auto s2c = random_key();
    // The timeout is on the client's end, so a lost reply ends a receive with an error instead of
    // blocking the benchmark for good.
    set_recv_timeout(fds.b.get(), test::SOCKET_TIMEOUT);
    // The two ends hold the same keys in opposite order: what the client sends under c2s, the
    // server receives under c2s.
    client_.emplace(CipherState(c2s), CipherState(s2c), std::move(fds.b));
    auto server = std::make_shared<TunnelSession>(CipherState(s2c), CipherState(c2s), std::move(fds.a));
    UserContext context{"bench", new_traffic_counters(), directory_, user_tag(psk_), 0, 0};
    // The lambda is mutable because it moves the session and the context out of its captures. It
    // also uses pool_ through this, so the object must outlive the thread.
    thread_ = JoinableThread(
        [this, server, context]() mutable { (void)serve_tun(std::move(*server), pool_, std::move(context)); });
    // The server's first frame is its configuration. It has to be read here, or receive_reply
    // would take it for a failed reply.
    auto config = recv_frame(*client_);
    ready_ = config.ok() && config->type == FrameType::TunConfig;
  }
  // The order matters: Close asks the server to end, the loop reads what is still on the way until
  // receiving fails, and the client's socket is closed before the join, so the server thread is
  // not left waiting on it.
  ~BenchSession() {
    if (client_) {
      (void)send_frame(*client_, FrameType::Close, {});
      while (recv_frame(*client_).ok()) {
      }
      client_.reset();
    }
    thread_.join();
  }
  bool ready() const { return ready_; }
  bool send(std::span<const uint8_t> packet) { return send_frame(*client_, FrameType::TunPacket, packet).ok(); }
  bool receive_reply() {
    auto frame = recv_frame(*client_);
    return frame.ok() && frame->type == FrameType::TunPacket;
  }

 private:
  std::array<uint8_t, 32> psk_ = random_key();
  // users_ reads psk_, and directory_ reads users_, so these members must keep this order.
  std::shared_ptr<UserStore> users_ =
      std::make_shared<UserStore>(std::vector<UserRecord>{UserRecord("bench", psk_, 0, 0)});
  std::shared_ptr<TagDirectory> directory_ = std::make_shared<TagDirectory>(users_);
  AddressPool pool_;
  JoinableThread thread_;
  std::optional<TunnelSession> client_;
  bool ready_ = false;
};

void BM_TunGatewayPing(benchmark::State& bench) {
  const auto total_len = static_cast<size_t>(bench.range(0));
  const auto batch = static_cast<size_t>(bench.range(1));
  const std::vector<uint8_t> request = echo_request_packet(CLIENT, TUN_GATEWAY, total_len);
  BenchSession session;
  if (!session.ready()) {
    bench.SkipWithError("attach failed");
    return;
  }
  for (auto _ : bench) {
    // The whole batch is sent before a reply is read, so with 64 the reader and writer threads
    // overlap; with 1 they take turns.
    for (size_t i = 0; i < batch; ++i) {
      if (!session.send(request)) {
        bench.SkipWithError("send failed");
        return;
      }
    }
    for (size_t i = 0; i < batch; ++i) {
      if (!session.receive_reply()) {
        bench.SkipWithError("no reply");
        return;
      }
    }
  }
  const auto packets = static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(batch);
  bench.SetItemsProcessed(packets);
  // Bytes are counted in one direction: a batch of 64 packets of 1400 bytes adds 89,600.
  bench.SetBytesProcessed(packets * static_cast<int64_t>(total_len));
}
// Much of the work runs on the server's threads, which this thread's CPU time would miss, so rates
// are taken from wall-clock time.
BENCHMARK(BM_TunGatewayPing)
    ->ArgNames({"len", "batch"})
    ->Args({84, 1})
    ->Args({84, 64})
    ->Args({1400, 64})
    ->UseRealTime();

}  // namespace
}  // namespace kovra

BENCHMARK_MAIN();
