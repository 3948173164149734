#include "kovra/tunnel/server/tag_directory.hpp"

#include <chrono>
#include <mutex>

namespace kovra {

TagMap rebuild_tag_map(const UserStore& users) {
  TagMap map;
  users.read([&map](const std::vector<UserRecord>& records) {
    map.reserve(records.size());
    for (const UserRecord& record : records) {
      // Assignment wipes the earlier record of a shared tag before it takes the later one.
      map[user_tag(record.psk)] = record;
    }
  });
  return map;
}

TagDirectory::TagDirectory(std::shared_ptr<const UserStore> users, const Clock& clock)
    : users_(std::move(users)), clock_(clock), built_at_(clock.now()), map_(rebuild_tag_map(*users_)) {}

std::optional<UserRecord> TagDirectory::lookup_user_by_tag(std::span<const uint8_t, USER_TAG_LEN> tag) {
  MonoTime built_at;
  {
    std::shared_lock lock(mutex_);
    built_at = built_at_;
  }
  const MonoTime now = clock_.now();
  if (now - built_at >= std::chrono::seconds(1)) {
    TagMap fresh = rebuild_tag_map(*users_);
    {
      std::unique_lock lock(mutex_);
      built_at_ = clock_.now();
      map_.swap(fresh);
    }
    // `fresh` now holds the old map, whose records wipe themselves here, outside the lock.
  }

  UserTag key;
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = tag[i];
  }
  std::shared_lock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<UserLimits> TagDirectory::current_limits(std::span<const uint8_t, USER_TAG_LEN> tag) {
  const std::optional<UserRecord> fresh = lookup_user_by_tag(tag);
  if (!fresh) {
    return std::nullopt;
  }
  return UserLimits{fresh->expires_at, fresh->quota_bytes};
}

}  // namespace kovra
