// Hot paths of the tunnel server's shared state: one replay check per handshake, one tag look-up
// per handshake and re-validation, one rate-limit check per accepted connection, one queue
// operation per TUN packet.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kovra/crypto/random.hpp"
#include "kovra/tunnel/server/address_pool.hpp"
#include "kovra/tunnel/server/rate_limiter.hpp"
#include "kovra/tunnel/server/replay_cache.hpp"
#include "kovra/tunnel/server/tag_directory.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"

namespace kovra {
namespace {

// Times the path where the key is new. The counter overwrites the first eight bytes of a random
// key, which makes each key differ from those before it.
void BM_ReplayCheckAndInsertFreshKey(benchmark::State& state) {
  ManualClock clock;
  ReplayCache cache(clock);
  std::array<uint8_t, REPLAY_KEY_LEN> key{};
  random_bytes(key);
  uint64_t n = 0;
  for (auto _ : state) {
    // A fresh key each time; the window moves on every 30000 keys so the cache stays below its cap.
    std::memcpy(key.data(), &n, sizeof n);
    // The clock is a manual one, so entries age only when the benchmark moves it; a whole window
    // at once lets the earlier keys expire.
    if (++n % 30000 == 0) {
      clock.advance(REPLAY_WINDOW);
    }
    benchmark::DoNotOptimize(cache.check_and_insert(key));
  }
}
BENCHMARK(BM_ReplayCheckAndInsertFreshKey);

void BM_ReplaySeenRecently(benchmark::State& state) {
  ManualClock clock;
  ReplayCache cache(clock);
  std::array<uint8_t, REPLAY_KEY_LEN> key{};
  // The cache is filled up to its cap first, so look-ups run against the largest table it is meant
  // to hold.
  for (uint32_t i = 0; i < REPLAY_MAX_ENTRIES; ++i) {
    std::memcpy(key.data(), &i, sizeof i);
    (void)cache.check_and_insert(key);
  }
  uint32_t i = 0;
  for (auto _ : state) {
    // Counting starts at 1, so the first REPLAY_MAX_ENTRIES - 1 look-ups ask for keys inserted
    // above, and later ones ask for keys that were not.
    ++i;
    std::memcpy(key.data(), &i, sizeof i);
    benchmark::DoNotOptimize(cache.seen_recently(key));
  }
}
BENCHMARK(BM_ReplaySeenRecently);

void BM_TagLookup(benchmark::State& state) {
  std::vector<UserRecord> users;
  std::vector<UserTag> tags;
  for (int i = 0; i < state.range(0); ++i) {
    std::array<uint8_t, USER_PSK_LEN> psk;
    random_bytes(psk);
    users.emplace_back("user" + std::to_string(i), psk, 0, 0);
    // The tags are worked out here, while the keys are at hand, because the records are moved into
    // the store below.
    tags.push_back(user_tag(psk));
  }
  ManualClock clock;
  TagDirectory dir(std::make_shared<UserStore>(std::move(users)), clock);
  size_t i = 0;
  for (auto _ : state) {
    // Cycling through the tags spreads the look-ups over the whole map, and each one asks for a
    // user that exists.
    benchmark::DoNotOptimize(dir.lookup_user_by_tag(tags[i++ % tags.size()]));
  }
}
BENCHMARK(BM_TagLookup)->Arg(1)->Arg(1000);

void BM_TagRebuild(benchmark::State& state) {
  std::vector<UserRecord> users;
  for (int i = 0; i < state.range(0); ++i) {
    std::array<uint8_t, USER_PSK_LEN> psk;
    random_bytes(psk);
    users.emplace_back("user" + std::to_string(i), psk, 0, 0);
  }
  UserStore store(std::move(users));
  for (auto _ : state) {
    benchmark::DoNotOptimize(rebuild_tag_map(store));
  }
}
BENCHMARK(BM_TagRebuild)->Arg(1000);

void BM_RateLimiterAllow(benchmark::State& state) {
  RateLimiter limiter;
  std::vector<IpAddress> peers;
  for (uint32_t i = 0; i < 4096; ++i) {
    peers.push_back(IpAddress::v4({203, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  }
  MonoTime now = MonoTime(std::chrono::hours(1000));
  size_t i = 0;
  for (auto _ : state) {
    // Time moves 50 microseconds per check, so a given peer comes back after 4096 * 50 = 204,800
    // microseconds, about 0.2 s.
    now += std::chrono::microseconds(50);
    benchmark::DoNotOptimize(limiter.allow(peers[i++ % peers.size()], now));
  }
}
BENCHMARK(BM_RateLimiterAllow);

void BM_RoutePacketAndPop(benchmark::State& state) {
  AddressPool pool;
  auto [sender, receiver] = make_packet_queue();
  // The pool takes the sending half of the queue with the lease, and route_packet finds it again
  // by address.
  const Ipv4Bytes a = *pool.lease_address("bench", std::move(sender));
  // 0x45 as the first byte marks an IPv4 header of 20 bytes.
  std::vector<uint8_t> packet(1380, 0x45);
  for (auto _ : state) {
    pool.route_packet(a, packet);
    // Popping on the same pass keeps the queue from filling up, so each push meets an empty queue.
    benchmark::DoNotOptimize(receiver.pop());
  }
}
BENCHMARK(BM_RoutePacketAndPop);

void BM_AnswerEchoRequest(benchmark::State& state) {
  // 84 bytes is the usual ping: 20 of IPv4 header, 8 of ICMP header and 56 of data.
  const std::vector<uint8_t> p = echo_request_packet({10, 77, 0, 2}, TUN_GATEWAY, 84);
  for (auto _ : state) {
    benchmark::DoNotOptimize(answer_echo_request(p, p.size()));
  }
}
BENCHMARK(BM_AnswerEchoRequest);

}  // namespace
}  // namespace kovra

BENCHMARK_MAIN();
