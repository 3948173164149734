#include "kovra/replay_cache.hpp"

#include <utility>

namespace kovra {
namespace {

std::chrono::nanoseconds elapsed_since(MonoTime earlier, MonoTime now) {
  return now > earlier ? std::chrono::nanoseconds(now - earlier) : std::chrono::nanoseconds(0);
}

}  // namespace

ReplayCache::ReplayCache(const Clock& clock, size_t max_entries)
    : clock_(clock), max_entries_(max_entries), last_rotation_(clock.now()) {}

ReplayCache::Key ReplayCache::to_key(std::span<const uint8_t, REPLAY_KEY_LEN> key) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) {
    k[i] = key[i];
  }
  return k;
}

Status<CryptoError> ReplayCache::check_and_insert(std::span<const uint8_t, REPLAY_KEY_LEN> key) {
  const MonoTime now = clock_.now();
  const Key k = to_key(key);
  std::lock_guard lock(mutex_);
  const auto elapsed = elapsed_since(last_rotation_, now);
  if (elapsed >= 2 * REPLAY_WINDOW) {
    // clear() keeps the bucket arrays, so a busy server does not reallocate every window.
    current_.clear();
    previous_.clear();
    last_rotation_ = now;
  } else if (elapsed >= REPLAY_WINDOW) {
    // The old current becomes previous; the old previous's storage is reused as the new current.
    std::swap(previous_, current_);
    current_.clear();
    last_rotation_ = now;
  }
  if (current_.count(k) != 0 || previous_.count(k) != 0) {
    return Err{CryptoError{CryptoErrorKind::ReplayedClientHello}};
  }
  if (current_.size() >= max_entries_) {
    return Err{CryptoError{CryptoErrorKind::ReplayedClientHello}};
  }
  current_.insert(k);
  return OK;
}

bool ReplayCache::seen_recently(std::span<const uint8_t, REPLAY_KEY_LEN> key) const {
  const MonoTime now = clock_.now();
  const Key k = to_key(key);
  std::lock_guard lock(mutex_);
  const auto elapsed = elapsed_since(last_rotation_, now);
  if (elapsed >= 2 * REPLAY_WINDOW) {
    return false;
  }
  if (elapsed >= REPLAY_WINDOW) {
    // A rotation is due: only the current generation would survive it.
    return current_.count(k) != 0;
  }
  return current_.count(k) != 0 || previous_.count(k) != 0;
}

}  // namespace kovra
