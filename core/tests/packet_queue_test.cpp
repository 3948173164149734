#include "kovra/tunnel/server/packet_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/process.hpp"

namespace kovra {
namespace {

std::vector<uint8_t> packet_of(uint8_t tag, size_t n = 3) { return std::vector<uint8_t>(n, tag); }

// join_within joins a thread that sets `done` as it ends. A pop that never wakes cannot be
// joined, so after 10 s the test program ends with a failure instead of hanging the suite.
void join_within(std::thread& t, const std::atomic<bool>& done) {
  if (!test::wait_until([&] { return done.load(); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "a blocked pop did not return within 10 s";
    std::abort();
  }
  t.join();
}

TEST(PacketQueue, DeliversInOrderAndKeepsEmptyEntries) {
  auto [sender, receiver] = make_packet_queue();
  ASSERT_TRUE(sender.try_push(packet_of(1)));
  ASSERT_TRUE(sender.try_push({}));  // asks the writer for a Pong
  ASSERT_TRUE(sender.try_push(packet_of(2)));
  EXPECT_EQ(receiver.pop(), packet_of(1));
  auto pong = receiver.pop();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->empty());
  EXPECT_EQ(receiver.pop(), packet_of(2));
}

TEST(PacketQueue, FullQueueRefusesUntilAnEntryIsTaken) {
  auto [sender, receiver] = make_packet_queue();
  for (size_t i = 0; i < PACKET_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(sender.try_push(packet_of(static_cast<uint8_t>(i)))) << i;
  }
  EXPECT_FALSE(sender.try_push(packet_of(0xFF)));
  EXPECT_EQ(receiver.pop(), packet_of(0));
  EXPECT_TRUE(sender.try_push(packet_of(0xFE)));
  EXPECT_FALSE(sender.try_push(packet_of(0xFD)));
  // The ring wrapped: order still holds.
  for (size_t i = 1; i < PACKET_QUEUE_CAPACITY; ++i) {
    ASSERT_EQ(receiver.pop(), packet_of(static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(receiver.pop(), packet_of(0xFE));
}

TEST(PacketQueue, GoneReceiverRefusesEverySender) {
  auto [sender, receiver] = make_packet_queue();
  PacketSender copy = sender;
  receiver.reset();
  EXPECT_FALSE(sender.try_push(packet_of(1)));
  EXPECT_FALSE(copy.try_push(packet_of(1)));
  EXPECT_FALSE(PacketSender().try_push(packet_of(1)));
}

TEST(PacketQueue, EndsOnceEverySenderIsGoneAndDrained) {
  auto [sender, receiver] = make_packet_queue();
  PacketSender copy = sender;
  PacketSender assigned;
  assigned = copy;
  ASSERT_TRUE(sender.try_push(packet_of(1)));
  sender.reset();
  copy.reset();
  ASSERT_TRUE(assigned.try_push(packet_of(2)));
  PacketSender moved = std::move(assigned);
  moved.reset();
  EXPECT_EQ(receiver.pop(), packet_of(1));
  EXPECT_EQ(receiver.pop(), packet_of(2));
  EXPECT_FALSE(receiver.pop());
  EXPECT_FALSE(receiver.pop());
}

TEST(PacketQueue, BlockedPopWakesForAPacketAndForTheLastSender) {
  auto [sender, receiver] = make_packet_queue();
  std::vector<std::optional<std::vector<uint8_t>>> got;
  std::atomic<bool> done{false};
  std::thread reader([&receiver = receiver, &got, &done] {
    for (int i = 0; i < 2; ++i) {
      got.push_back(receiver.pop());
    }
    done = true;
  });
  ASSERT_TRUE(sender.try_push(packet_of(9)));
  sender.reset();
  join_within(reader, done);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], packet_of(9));
  EXPECT_FALSE(got[1]);
}

TEST(PacketQueue, ManySendersOneReceiver) {
  auto [sender, receiver] = make_packet_queue(64);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([copy = sender, t] {
      for (int i = 0; i < kPerThread;) {
        if (copy.try_push(std::vector<uint8_t>{static_cast<uint8_t>(t)})) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  sender.reset();
  int counts[kThreads] = {};
  std::atomic<bool> done{false};
  std::thread reader([&receiver = receiver, &counts, &done] {
    while (auto entry = receiver.pop()) {
      ++counts[entry->at(0)];
    }
    done = true;
  });
  join_within(reader, done);
  for (auto& w : writers) {
    w.join();
  }
  for (int c : counts) {
    EXPECT_EQ(c, kPerThread);
  }
}

}  // namespace
}  // namespace kovra
