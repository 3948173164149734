/*
 * Checks a pool that leases 10.77.x.y addresses to named clients and hands packets to the queue
 * each lease was made with. The fixture tests pin down the scan, which starts at next_index,
 * passes over held and unusable addresses and wraps to index 2. Later tests follow packets through
 * route_packet and deliver_client_packet to a receiver or the sink callback. The last test gives
 * the pool and NaivePoolModel the same random calls in the same order and requires them to agree
 * on addresses, next index and lease count.
 */
#include "kovra/tunnel/server/address_pool.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kovra/tunnel/server/tun_packet.hpp"

namespace kovra {
namespace {

std::string text(const std::optional<Ipv4Bytes>& a) {
  if (!a) {
    return "<none>";
  }
  return IpAddress::v4(*a).to_text();
}

struct PoolFixture : ::testing::Test {
  AddressPool pool;
  std::pair<PacketSender, PacketReceiver> queue = make_packet_queue();

  std::optional<Ipv4Bytes> lease(const std::string& name) { return pool.lease_address(name, queue.first); }

  // Moves the scan to `target` by leasing and releasing one address at a time.
  void advance_next_index_to(uint16_t target) {
    // The target must be a value next_index really takes, or the loop never ends. With nothing
    // else leased, index 254 leaves 255, but the next lease is 257 and leaves 258, so 256 and 257
    // are passed over. "walker" holds one address at a time and stays under the per-name limit.
    while (pool.next_index() != target) {
      auto a = lease("walker");
      ASSERT_TRUE(a);
      pool.release_address(*a);
    }
  }
};

TEST_F(PoolFixture, FreshPoolLeasesInOrder) {
  EXPECT_EQ(pool.next_index(), 2);
  EXPECT_EQ(text(lease("a")), "10.77.0.2");
  EXPECT_EQ(text(lease("b")), "10.77.0.3");
  EXPECT_EQ(pool.next_index(), 4);
  EXPECT_EQ(pool.lease_count(), 2u);
}

TEST_F(PoolFixture, ScanSkipsBroadcastAndNetworkOctets) {
  advance_next_index_to(255);
  // Index v stands for 10.77.(v / 256).(v % 256). The scan skips 255 and 256, which end in .255
  // and .0, and leases 257 = 1 * 256 + 1, leaving 258 next.
  EXPECT_EQ(text(lease("a")), "10.77.1.1");
  EXPECT_EQ(pool.next_index(), 258);
}

TEST_F(PoolFixture, ScanWrapsAfterTheLastIndex) {
  advance_next_index_to(65529);
  EXPECT_EQ(text(lease("a")), "10.77.255.249");
  EXPECT_EQ(pool.next_index(), 65530);
  EXPECT_EQ(text(lease("b")), "10.77.255.250");
  EXPECT_EQ(pool.next_index(), 2);
  EXPECT_EQ(text(lease("c")), "10.77.0.2");
}

TEST_F(PoolFixture, ReleasedAddressIsFreeAgainAndLeasedOnesAreSkipped) {
  auto first = lease("a");
  auto second = lease("b");
  pool.release_address(*first);
  pool.release_address({10, 77, 9, 9});  // not leased: nothing happens
  EXPECT_EQ(pool.lease_count(), 1u);
  advance_next_index_to(65530);
  auto wrapped = lease("c");  // 10.77.255.250
  EXPECT_EQ(text(lease("d")), "10.77.0.2");
  EXPECT_EQ(text(lease("e")), "10.77.0.4");  // .3 is still held by "b"
  EXPECT_EQ(text(wrapped), "10.77.255.250");
  EXPECT_EQ(text(second), "10.77.0.3");
}

TEST_F(PoolFixture, FiveLeasesPerName) {
  std::vector<Ipv4Bytes> held;
  for (int i = 0; i < 5; ++i) {
    auto a = lease("same");
    ASSERT_TRUE(a) << i;
    held.push_back(*a);
  }
  const uint16_t before = pool.next_index();
  EXPECT_FALSE(lease("same"));
  // A refusal must leave the index alone, or requests that lease nothing would still move the
  // scan.
  EXPECT_EQ(pool.next_index(), before);
  EXPECT_FALSE(lease("same"));
  // Names match byte for byte, and other names are unaffected.
  EXPECT_TRUE(lease("Same"));
  pool.release_address(held[2]);
  EXPECT_TRUE(lease("same"));
  EXPECT_FALSE(lease("same"));
}

TEST_F(PoolFixture, ExhaustedPoolRefuses) {
  // Indexes 2..65531 minus those ending in .0 or .255.
  constexpr size_t kUsable = 253 + 254 * 254 + 251;
  // Leasing index 65530 sets the next index back to 2, so 65531 is reached only by the final
  // lease, when the scan runs over an otherwise full pool. Distinct names keep the per-name limit
  // out of the way.
  for (size_t i = 0; i < kUsable; ++i) {
    ASSERT_TRUE(lease(std::to_string(i))) << i;
  }
  EXPECT_EQ(pool.lease_count(), kUsable);
  EXPECT_FALSE(lease("one-more"));
  pool.release_address({10, 77, 128, 1});
  EXPECT_EQ(text(lease("one-more")), "10.77.128.1");
}

TEST(AddressPool, RoutePacketQueuesWithoutBlocking) {
  AddressPool pool;
  auto [sender, receiver] = make_packet_queue();
  auto a = pool.lease_address("u", std::move(sender));
  ASSERT_TRUE(a);
  EXPECT_TRUE(pool.route_packet(*a, {1, 2, 3}));
  // An empty packet is still an entry in the queue: pop yields an empty vector for it, which
  // differs from the empty optional that marks the end.
  EXPECT_TRUE(pool.route_packet(*a, {}));
  EXPECT_EQ(receiver.pop(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(receiver.pop(), std::vector<uint8_t>{});
  EXPECT_FALSE(pool.route_packet({10, 77, 0, 3}, {1}));

  for (size_t i = 0; i < PACKET_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(pool.route_packet(*a, {static_cast<uint8_t>(i)}));
  }
  EXPECT_FALSE(pool.route_packet(*a, {0xFF}));  // full: dropped
  EXPECT_EQ(receiver.pop(), std::vector<uint8_t>{0});

  // The lease held the only sender: releasing it ends the queue once drained.
  pool.release_address(*a);
  EXPECT_FALSE(pool.route_packet(*a, {1}));
  size_t drained = 0;
  while (receiver.pop()) {
    ++drained;
  }
  EXPECT_EQ(drained, PACKET_QUEUE_CAPACITY - 1);
}

TEST(AddressPool, RouteToSessionWhoseReceiverIsGone) {
  AddressPool pool;
  auto [sender, receiver] = make_packet_queue();
  auto a = pool.lease_address("u", std::move(sender));
  receiver.reset();
  EXPECT_FALSE(pool.route_packet(*a, {1}));
}

std::vector<uint8_t> ping(const Ipv4Bytes& src, const Ipv4Bytes& dst) { return echo_request_packet(src, dst, 28); }

TEST(AddressPool, DeliverClientPacket) {
  // Declared before the pool because the sink refers to it and locals are destroyed in reverse
  // order.
  std::vector<std::vector<uint8_t>> sunk;
  AddressPool pool(
      [&sunk](std::span<const uint8_t> p) -> Status<IoError> {
        sunk.emplace_back(p.begin(), p.end());
        return Err{IoError::write_zero()};  // ignored
      },
      true);
  auto [s1, r1] = make_packet_queue();
  auto [s2, r2] = make_packet_queue();
  const Ipv4Bytes one = *pool.lease_address("a", std::move(s1));
  const Ipv4Bytes two = *pool.lease_address("b", std::move(s2));

  pool.deliver_client_packet(one, ping(one, TUN_GATEWAY));
  auto reply = r1.pop();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, *answer_echo_request(ping(one, TUN_GATEWAY), 28));

  std::vector<uint8_t> to_two = ping(one, two);
  to_two.push_back(0xEE);  // past the total length: not forwarded
  pool.deliver_client_packet(one, to_two);
  EXPECT_EQ(r2.pop(), ping(one, two));

  pool.deliver_client_packet(one, ping(one, {1, 1, 1, 1}));
  pool.deliver_client_packet(one, ping(two, {1, 1, 1, 1}));  // spoofed: dropped
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0], ping(one, {1, 1, 1, 1}));
}

TEST(AddressPool, DefaultPoolForwardsNothing) {
  AddressPool pool;
  auto [s1, r1] = make_packet_queue();
  auto [s2, r2] = make_packet_queue();
  // The senders are passed without std::move, so the test keeps s2 and can push its own marker
  // after the deliveries.
  const Ipv4Bytes one = *pool.lease_address("a", s1);
  const Ipv4Bytes two = *pool.lease_address("b", s2);
  pool.deliver_client_packet(one, ping(one, two));
  pool.deliver_client_packet(one, ping(one, {1, 1, 1, 1}));
  pool.deliver_client_packet(one, ping(one, TUN_GATEWAY));
  // Only the gateway's reply arrives; the forwarded packet would have come first on r2.
  ASSERT_TRUE(s2.try_push({0x42}));
  EXPECT_EQ(r2.pop(), std::vector<uint8_t>{0x42});
  auto reply = r1.pop();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 28u);
}

// A deliberately plain model: a flag per index and a count per name, scanned from next_index
// to the end and then from the start.
class NaivePoolModel {
 public:
  std::optional<uint32_t> lease(const std::string& name) {
    // The limit is tested before the scan, so a refusal changes neither next_ nor a lease.
    if (per_name_[name] >= 5) {
      return std::nullopt;
    }
    // The tail from next_index first, then the start of the pool.
    for (uint32_t pass = 0; pass < 2; ++pass) {
      const uint32_t from = pass == 0 ? next_ : 2;
      // The tail runs to 65531 although next_ never exceeds 65530, so 65531 is found only when
      // 65530 is held. With next_ at 2 the second pass would go from 2 to 1, so its loop does
      // nothing.
      const uint32_t to = pass == 0 ? 65531 : next_ - 1;
      for (uint32_t v = from; v <= to; ++v) {
        if (v % 256 == 0 || v % 256 == 255 || leased_[v]) {
          continue;
        }
        leased_[v] = true;
        owner_[v] = name;
        ++per_name_[name];
        next_ = v < 65530 ? v + 1 : 2;
        return v;
      }
    }
    return std::nullopt;
  }
  void release(uint32_t v) {
    auto it = owner_.find(v);
    if (it != owner_.end()) {
      leased_[v] = false;
      --per_name_[it->second];
      owner_.erase(it);
    }
  }
  uint32_t next() const { return next_; }
  size_t size() const { return owner_.size(); }
  // n must be below size(). The map is ordered by index, so the same n picks the same lease on
  // each run.
  uint32_t nth_leased(size_t n) const { return std::next(owner_.begin(), static_cast<std::ptrdiff_t>(n))->first; }

 private:
  uint32_t next_ = 2;
  std::vector<bool> leased_ = std::vector<bool>(65536, false);
  std::map<uint32_t, std::string> owner_;
  std::map<std::string, int> per_name_;
};

TEST(AddressPool, AgreesWithNaiveModel) {
  std::mt19937_64 rng(65530);
  AddressPool pool;
  NaivePoolModel model;
  auto [sender, receiver] = make_packet_queue();
  for (int op = 0; op < 30'000; ++op) {
    // Phases: mostly leasing, mostly releasing, then balanced; a handful of names keeps the
    // per-name limit busy.
    const int phase = (op / 3000) % 3;
    const int lease_percent = phase == 0 ? 90 : (phase == 1 ? 20 : 55);
    if (static_cast<int>(rng() % 100) < lease_percent) {
      const std::string name = "u" + std::to_string(rng() % 400);
      auto got = pool.lease_address(name, sender);
      auto want = model.lease(name);
      ASSERT_EQ(text(got), text(want ? std::optional<Ipv4Bytes>(pool_address(*want)) : std::nullopt)) << "op " << op;
    } else {
      // Seven in eight releases hit a live lease; the rest take a random index, which may be free
      // or never leasable, and then both sides must ignore it. The size check comes first so that
      // an empty model never leads to a modulo by zero.
      const uint32_t v = (model.size() != 0 && rng() % 8 != 0) ? model.nth_leased(rng() % model.size())
                                                               : static_cast<uint32_t>(rng() % 65536);
      pool.release_address(pool_address(v));
      model.release(v);
    }
    ASSERT_EQ(pool.next_index(), model.next()) << "op " << op;
    ASSERT_EQ(pool.lease_count(), model.size()) << "op " << op;
    // Walk the scan around the pool now and then, so wrapping over live leases is exercised.
    if (op % 1000 == 999) {
      // Each step releases what it leased, so a walk of up to 59,999 steps moves the next index
      // but leaves the lease count as it was.
      const uint32_t jumps = static_cast<uint32_t>(rng() % 60'000);
      for (uint32_t j = 0; j < jumps; ++j) {
        auto got = pool.lease_address("walker", sender);
        auto want = model.lease("walker");
        ASSERT_EQ(text(got), text(want ? std::optional<Ipv4Bytes>(pool_address(*want)) : std::nullopt));
        if (got) {
          pool.release_address(*got);
          model.release(*want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kovra
