#pragma once
// UserRecord is one user the tunnel server accepts; UserStore is the shared, reader-writer
// locked list of them that the server rereads through its TagDirectory.

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

inline constexpr size_t USER_PSK_LEN = 32;

// UserRecord holds a user's name, pre-shared key, expiry (Unix seconds, 0 = never) and quota
// (bytes up plus down, 0 = unlimited). Every copy wipes itself when destroyed or overwritten:
// the name's whole buffer, then the psk, then the two numbers.
struct UserRecord {
  UserRecord() = default;
  UserRecord(std::string_view name, std::span<const uint8_t, USER_PSK_LEN> psk, uint64_t expires_at,
             uint64_t quota_bytes);
  UserRecord(const UserRecord& other);
  UserRecord(UserRecord&& other) noexcept;
  UserRecord& operator=(const UserRecord& other);
  UserRecord& operator=(UserRecord&& other) noexcept;
  ~UserRecord() { wipe(); }

  // wipe zeroes the record in place and leaves it empty.
  void wipe();

  std::string name;
  std::array<uint8_t, USER_PSK_LEN> psk{};
  uint64_t expires_at = 0;
  uint64_t quota_bytes = 0;
};

// UserStore is the list of users in its given order. Readers share the lock; replace_all takes
// it exclusively. Owners share it through a std::shared_ptr.
class UserStore {
 public:
  UserStore() = default;
  explicit UserStore(std::vector<UserRecord> users) : users_(std::move(users)) {}
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // read calls fn(const std::vector<UserRecord>&) under the read lock; fn must not call back
  // into this store.
  template <class Fn>
  void read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    fn(static_cast<const std::vector<UserRecord>&>(users_));
  }

  // replace_all swaps in a new list; the old records are wiped once the lock is released.
  void replace_all(std::vector<UserRecord> users);

 private:
  mutable std::shared_mutex mutex_;
  std::vector<UserRecord> users_;  // Guarded by mutex_.
};

}  // namespace kovra
