#pragma once
// What a server-side stream or TUN session knows about its user, and the check both make while
// they run: the user's expiry and quota by the session's own figures, and at most every two
// seconds by a fresh look-up that must still find the user. A client's streams carry no user.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kovra/transport/base/clock.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra {

// A session looks its user up again at most this often per direction.
inline constexpr std::chrono::seconds REVALIDATE_INTERVAL{2};

// UserLimits are a user's expiry (Unix seconds, 0 = never) and quota (bytes up plus down,
// 0 = unlimited).
struct UserLimits {
  uint64_t expires_at = 0;
  uint64_t quota_bytes = 0;
};

// UserDirectory finds a user again by tag. The server's TagDirectory is the one in use; sessions
// reach it only through this, so the relay they share with the client needs nothing of the
// server's.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // current_limits returns the limits of the user whose tag is `tag` as they stand now, or none
  // when no user has that tag any more.
  virtual std::optional<UserLimits> current_limits(std::span<const uint8_t, USER_TAG_LEN> tag) = 0;
};

// UserContext is what a server-side session knows about its user.
struct UserContext {
  std::string name;
  std::shared_ptr<TrafficCounters> usage;  // bytes_up + bytes_down is the user's usage
  std::shared_ptr<UserDirectory> directory;
  UserTag tag{};
  uint64_t quota_bytes = 0;  // 0 = unlimited
  uint64_t expires_at = 0;   // Unix seconds, 0 = never
};

// revalidate_user returns true while the user is neither expired nor at quota, by the
// context's own figures and by a fresh look-up (which must still find the user).
bool revalidate_user(const UserContext& context, const Clock& clock = system_clock());

// UserCheck is one direction's hold on a session's user. Without a context (a client's stream)
// it lets everything through.
class UserCheck {
 public:
  // `context`, when given, and `clock` must outlive the check; the first look-up falls due one
  // interval from now.
  UserCheck(const UserContext* context, const Clock& clock);

  // still_allowed runs revalidate_user once an interval has passed since the last look-up, and
  // returns false when one fails; between look-ups it returns true without a look.
  bool still_allowed();

  // at_quota is true once the user's usage, with `pending` bytes not yet counted, has reached a
  // quota that is not 0.
  bool at_quota(uint64_t pending = 0) const;

  // within_quota is how much of `received` bytes to send on: up to the end of the record that
  // reaches the quota. A receive may take several records' worth; one record at a time, those
  // after that record would never have been read.
  size_t within_quota(size_t received) const;

 private:
  const UserContext* context_;
  const Clock& clock_;
  MonoTime checked_at_;
};

}  // namespace kovra
