#include "kovra/tunnel/server/tag_directory.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kovra {
namespace {

using std::chrono::milliseconds;

std::array<uint8_t, USER_PSK_LEN> psk_of(uint8_t fill) {
  std::array<uint8_t, USER_PSK_LEN> psk;
  psk.fill(fill);
  return psk;
}

using test::hex;
using test::unhex;

std::vector<UserRecord> users(std::initializer_list<std::pair<const char*, uint8_t>> list) {
  std::vector<UserRecord> out;
  for (const auto& [name, fill] : list) {
    out.emplace_back(name, psk_of(fill), 0, 0);
  }
  return out;
}

std::string found_name(TagDirectory& dir, uint8_t psk_fill) {
  auto r = dir.lookup_user_by_tag(user_tag(psk_of(psk_fill)));
  return r ? r->name : std::string("<none>");
}

TEST(UserTag, FirstHalfOfDerivedKey) {
  // Expected values from an independent BLAKE3 derive-key over the psk.
  std::array<uint8_t, USER_PSK_LEN> counting;
  for (size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<uint8_t>(i);
  }
  EXPECT_EQ(hex(user_tag(counting)), "ee673b58e0b39d8dc10526300d43054d");
  EXPECT_EQ(hex(user_tag(psk_of(1))), "d84000f935113e6e056acb32b2be2efe");
  EXPECT_EQ(hex(user_tag(psk_of(2))), "058f0ca0cf3608fbc315c7c47fafbfbf");
}

TEST(TagDirectory, LookupReturnsPrivateCopy) {
  std::vector<UserRecord> list;
  list.emplace_back("alice", psk_of(1), 1'900'000'000, 1 << 20);
  auto store = std::make_shared<UserStore>(std::move(list));
  ManualClock clock;
  TagDirectory dir(store, clock);

  auto r = dir.lookup_user_by_tag(user_tag(psk_of(1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "alice");
  EXPECT_EQ(r->psk, psk_of(1));
  EXPECT_EQ(r->expires_at, 1'900'000'000u);
  EXPECT_EQ(r->quota_bytes, 1u << 20);
  r->wipe();
  EXPECT_EQ(found_name(dir, 1), "alice");
  EXPECT_EQ(found_name(dir, 9), "<none>");
}

TEST(TagDirectory, RebuildsOnlyWhenAWholeSecondOld) {
  auto store = std::make_shared<UserStore>(users({{"alice", 1}, {"bob", 2}}));
  ManualClock clock;
  TagDirectory dir(store, clock);
  store->replace_all(users({{"bob", 2}, {"carol", 3}}));

  clock.advance(milliseconds(900));
  EXPECT_EQ(found_name(dir, 1), "alice");
  EXPECT_EQ(found_name(dir, 3), "<none>");

  clock.advance(milliseconds(100));
  EXPECT_EQ(found_name(dir, 1), "<none>");
  EXPECT_EQ(found_name(dir, 3), "carol");
  EXPECT_EQ(found_name(dir, 2), "bob");

  // The rebuild dated the directory afresh: a change now waits for the next whole second.
  store->replace_all(users({{"dave", 4}}));
  clock.advance(milliseconds(999));
  EXPECT_EQ(found_name(dir, 3), "carol");
  clock.advance(milliseconds(1));
  EXPECT_EQ(found_name(dir, 3), "<none>");
  EXPECT_EQ(found_name(dir, 4), "dave");
}

TEST(TagDirectory, SharedPskLaterUserWins) {
  auto store = std::make_shared<UserStore>(users({{"first", 5}, {"middle", 6}, {"last", 5}}));
  EXPECT_EQ(rebuild_tag_map(*store).size(), 2u);
  ManualClock clock;
  TagDirectory dir(store, clock);
  EXPECT_EQ(found_name(dir, 5), "last");
  EXPECT_EQ(found_name(dir, 6), "middle");
}

TEST(TagDirectory, EmptyStoreFindsNobody) {
  auto store = std::make_shared<UserStore>();
  ManualClock clock;
  TagDirectory dir(store, clock);
  EXPECT_EQ(found_name(dir, 0), "<none>");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(found_name(dir, 0), "<none>");
}

TEST(TagDirectory, ConcurrentLookupsDuringRebuilds) {
  // Users come and go while readers look them up; every answer must be a whole record of a
  // user that exists in some version of the store.
  auto store = std::make_shared<UserStore>(users({{"u1", 1}, {"u2", 2}}));
  ManualClock clock;
  TagDirectory dir(store, clock);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (uint8_t fill = 1; fill <= 3; ++fill) {
          auto r = dir.lookup_user_by_tag(user_tag(psk_of(fill)));
          if (r && (r->name != "u" + std::to_string(fill) || r->psk != psk_of(fill))) {
            ++bad;
          }
        }
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    store->replace_all(round % 2 == 0 ? users({{"u2", 2}, {"u3", 3}}) : users({{"u1", 1}}));
    clock.advance(milliseconds(1000));
  }
  done = true;
  for (auto& r : readers) {
    r.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kovra
