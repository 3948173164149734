#include "kovra/tunnel/user_context.hpp"

#include <algorithm>

#include "kovra/transport/record.hpp"

namespace kovra {
namespace {

bool expired(uint64_t expires_at, uint64_t now) { return expires_at != 0 && now >= expires_at; }

bool over_quota(uint64_t quota_bytes, uint64_t usage) { return quota_bytes != 0 && usage >= quota_bytes; }

}  // namespace

bool revalidate_user(const UserContext& context, const Clock& clock) {
  const uint64_t now = clock.unix_seconds();
  const uint64_t usage = usage_bytes(*context.usage);
  if (expired(context.expires_at, now) || over_quota(context.quota_bytes, usage)) {
    return false;
  }
  // The directory's own copy of the user is wiped before the limits come back.
  const std::optional<UserLimits> fresh = context.directory->current_limits(context.tag);
  return fresh && !expired(fresh->expires_at, now) && !over_quota(fresh->quota_bytes, usage);
}

UserCheck::UserCheck(const UserContext* context, const Clock& clock)
    : context_(context), clock_(clock), checked_at_(clock.now()) {}

bool UserCheck::still_allowed() {
  if (context_ == nullptr) {
    return true;
  }
  // The look-up takes the directory's lock, so it must not run per frame or packet.
  const MonoTime now = clock_.now();
  if (now - checked_at_ < REVALIDATE_INTERVAL) {
    return true;
  }
  if (!revalidate_user(*context_, clock_)) {
    return false;
  }
  checked_at_ = now;
  return true;
}

bool UserCheck::at_quota(uint64_t pending) const {
  return context_ != nullptr &&
         over_quota(context_->quota_bytes, saturating_add(usage_bytes(*context_->usage), pending));
}

size_t UserCheck::within_quota(size_t received) const {
  if (context_ == nullptr || context_->quota_bytes == 0) {
    return received;
  }
  const uint64_t usage = usage_bytes(*context_->usage);
  const uint64_t left = usage < context_->quota_bytes ? context_->quota_bytes - usage : 0;
  const uint64_t records = std::max<uint64_t>(1, (left + MAX_FRAME_PAYLOAD - 1) / MAX_FRAME_PAYLOAD);
  return static_cast<size_t>(std::min<uint64_t>(received, records * MAX_FRAME_PAYLOAD));
}

}  // namespace kovra
