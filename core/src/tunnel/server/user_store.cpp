#include "kovra/tunnel/server/user_store.hpp"

#include "kovra/crypto/secret.hpp"

namespace kovra {

UserRecord::UserRecord(std::string_view name_in, std::span<const uint8_t, USER_PSK_LEN> psk_in, uint64_t expires_at_in,
                       uint64_t quota_bytes_in)
    : name(name_in), expires_at(expires_at_in), quota_bytes(quota_bytes_in) {
  for (size_t i = 0; i < USER_PSK_LEN; ++i) {
    psk[i] = psk_in[i];
  }
}

UserRecord::UserRecord(const UserRecord& other)
    : name(other.name), psk(other.psk), expires_at(other.expires_at), quota_bytes(other.quota_bytes) {}

UserRecord::UserRecord(UserRecord&& other) noexcept
    : name(std::move(other.name)), psk(other.psk), expires_at(other.expires_at), quota_bytes(other.quota_bytes) {
  // A short name lives inside the string object itself, and moving leaves those bytes behind.
  other.wipe();
}

UserRecord& UserRecord::operator=(const UserRecord& other) {
  if (this != &other) {
    // Assigning could move the name into a new buffer and free the old one unwiped.
    wipe();
    name = other.name;
    psk = other.psk;
    expires_at = other.expires_at;
    quota_bytes = other.quota_bytes;
  }
  return *this;
}

UserRecord& UserRecord::operator=(UserRecord&& other) noexcept {
  if (this != &other) {
    wipe();
    name = std::move(other.name);
    psk = other.psk;
    expires_at = other.expires_at;
    quota_bytes = other.quota_bytes;
    other.wipe();
  }
  return *this;
}

void UserRecord::wipe() {
  wipe_string(name);
  kovra::wipe(psk);
  kovra::wipe(&expires_at, sizeof expires_at);
  kovra::wipe(&quota_bytes, sizeof quota_bytes);
}

void UserStore::replace_all(std::vector<UserRecord> users) {
  {
    std::unique_lock lock(mutex_);
    users_.swap(users);
  }
  // `users` now holds the old records; they wipe themselves as it goes out of scope.
}

}  // namespace kovra
