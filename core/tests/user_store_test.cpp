/*
 * Checks that user records leave no name or key bytes behind when wiped or moved from, and that a
 * store's list is replaced whole. The wipe and move tests share one helper that defines what wiped
 * means. They run with a short and a long name, so that both a string's inline buffer and its heap
 * buffer are covered. The store test copies names out through the read callback and compares them
 * in order.
 */
#include "kovra/tunnel/server/user_store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kovra {
namespace {

std::array<uint8_t, USER_PSK_LEN> psk_of(uint8_t fill) {
  std::array<uint8_t, USER_PSK_LEN> psk;
  psk.fill(fill);
  return psk;
}

// Everything the string's buffer can hold, the terminator included, must read zero.
void expect_buffer_zero(const std::string& s) {
  for (size_t i = 0; i <= s.capacity(); ++i) {
    // A failed ASSERT leaves only this helper, so the caller's remaining checks still run.
    ASSERT_EQ(s.data()[i], '\0') << "byte " << i;
  }
}

void expect_wiped(const UserRecord& r) {
  EXPECT_TRUE(r.name.empty());
  expect_buffer_zero(r.name);
  EXPECT_EQ(r.psk, psk_of(0));
  EXPECT_EQ(r.expires_at, 0u);
  EXPECT_EQ(r.quota_bytes, 0u);
}

TEST(UserRecord, WipeClearsNameBufferPskAndLimits) {
  for (const std::string& name : {std::string("ann"), std::string(100, 'n')}) {
    SCOPED_TRACE(name.size());
    UserRecord r(name, psk_of(0xAB), 1'800'000'000, 5000);
    r.name.reserve(200);  // spare capacity must be wiped too
    r.wipe();
    expect_wiped(r);
  }
}

TEST(UserRecord, MovedFromRecordIsWiped) {
  // A short name sits inside the string object; moving leaves those bytes behind unless wiped.
  for (const std::string& name : {std::string("bo"), std::string(64, 'b')}) {
    SCOPED_TRACE(name.size());
    UserRecord from(name, psk_of(7), 9, 10);
    UserRecord to(std::move(from));
    // Reading the source after the move is deliberate: a wiped state is required here, not just a
    // valid one.
    expect_wiped(from);
    EXPECT_EQ(to.name, name);
    EXPECT_EQ(to.psk, psk_of(7));
    EXPECT_EQ(to.expires_at, 9u);
    EXPECT_EQ(to.quota_bytes, 10u);

    // The target starts with a long name of its own, so the move assignment has to replace
    // contents, not just fill an empty record.
    UserRecord assigned("other-longer-than-the-small-buffer", psk_of(1), 1, 1);
    assigned = std::move(to);
    expect_wiped(to);
    EXPECT_EQ(assigned.name, name);
  }
}

TEST(UserRecord, CopiesAreIndependent) {
  UserRecord a("carol", psk_of(3), 100, 200);
  UserRecord b(a);
  b.wipe();
  EXPECT_EQ(a.name, "carol");
  EXPECT_EQ(a.psk, psk_of(3));
  UserRecord c;
  c = a;
  EXPECT_EQ(c.name, "carol");
  EXPECT_EQ(c.quota_bytes, 200u);
}

TEST(UserStore, ReadSeesListInOrderAndReplaceAllSwapsIt) {
  std::vector<UserRecord> users;
  users.emplace_back("a", psk_of(1), 0, 0);
  users.emplace_back("b", psk_of(2), 0, 0);
  UserStore store(std::move(users));
  std::vector<std::string> names;
  store.read([&](const std::vector<UserRecord>& list) {
    for (const auto& u : list) {
      names.push_back(u.name);
    }
  });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  std::vector<UserRecord> next;
  next.emplace_back("c", psk_of(3), 0, 0);
  store.replace_all(std::move(next));
  // The callback appends, so without this the second read would give a, b, c.
  names.clear();
  store.read([&](const std::vector<UserRecord>& list) {
    for (const auto& u : list) {
      names.push_back(u.name);
    }
  });
  EXPECT_EQ(names, (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace kovra
