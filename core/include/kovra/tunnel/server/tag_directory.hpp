#pragma once
// TagDirectory finds a user by the 16-byte tag every ClientHello carries. It keeps a map from
// tag to a private copy of each user, rebuilt from the UserStore on the first look-up that finds
// it a second old or more, so a changed store takes effect within about a second.

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "kovra/transport/base/clock.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "kovra/tunnel/server/seeded_hash.hpp"
#include "kovra/tunnel/server/user_store.hpp"
#include "kovra/tunnel/user_context.hpp"

namespace kovra {

// The values wipe themselves (UserRecord); the tags are not secret and are not wiped.
using TagMap = std::unordered_map<UserTag, UserRecord, SeededArrayHash>;

// rebuild_tag_map derives every user's tag under the store's read lock and returns the map.
// When two users share a psk, the later one in the list wins.
TagMap rebuild_tag_map(const UserStore& users);

class TagDirectory final : public UserDirectory {
 public:
  // The directory starts built from `users`, dated now on `clock`, which must outlive it.
  explicit TagDirectory(std::shared_ptr<const UserStore> users, const Clock& clock = system_clock());
  TagDirectory(const TagDirectory&) = delete;
  TagDirectory& operator=(const TagDirectory&) = delete;

  // lookup_user_by_tag returns a copy of the user whose tag is `tag`, or none. A directory a
  // second old or more is rebuilt first; the hashing runs outside every directory lock.
  std::optional<UserRecord> lookup_user_by_tag(std::span<const uint8_t, USER_TAG_LEN> tag);

  // current_limits is lookup_user_by_tag reduced to the user's expiry and quota; the copy of the
  // user is wiped before it returns.
  std::optional<UserLimits> current_limits(std::span<const uint8_t, USER_TAG_LEN> tag) override;

 private:
  const std::shared_ptr<const UserStore> users_;
  const Clock& clock_;
  mutable std::shared_mutex mutex_;
  MonoTime built_at_;  // Guarded by mutex_.
  TagMap map_;         // Guarded by mutex_.
};

}  // namespace kovra
