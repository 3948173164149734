#include "kovra/tunnel/server/replay_cache.hpp"

#include <algorithm>
#include <utility>

#include "kovra/tunnel/server/seeded_hash.hpp"

namespace kovra {
namespace detail {

namespace {

constexpr size_t MIN_SLOTS = 64;

size_t slot_of(uint64_t tag, size_t mask) { return static_cast<size_t>(tag >> 1) & mask; }

}  // namespace

bool ReplayKeySet::contains(const Key& key, uint64_t hash) const {
  if (tags_.empty()) {
    return false;
  }
  const uint64_t tag = hash | 1;
  const size_t mask = tags_.size() - 1;
  // The table is never more than half full, so every probe run ends at an empty slot.
  for (size_t i = slot_of(tag, mask); tags_[i] != 0; i = (i + 1) & mask) {
    if (tags_[i] == tag && keys_[i] == key) {
      return true;
    }
  }
  return false;
}

void ReplayKeySet::insert(const Key& key, uint64_t hash) {
  if (2 * (size_ + 1) > tags_.size()) {
    grow();
  }
  const uint64_t tag = hash | 1;
  const size_t mask = tags_.size() - 1;
  size_t i = slot_of(tag, mask);
  while (tags_[i] != 0) {
    i = (i + 1) & mask;
  }
  tags_[i] = tag;
  keys_[i] = key;
  ++size_;
}

void ReplayKeySet::clear() {
  std::fill(tags_.begin(), tags_.end(), uint64_t{0});
  size_ = 0;
}

void ReplayKeySet::swap(ReplayKeySet& other) noexcept {
  tags_.swap(other.tags_);
  keys_.swap(other.keys_);
  std::swap(size_, other.size_);
}

void ReplayKeySet::grow() {
  const size_t slots = std::max(MIN_SLOTS, 2 * tags_.size());
  std::vector<uint64_t> tags(slots, 0);
  std::vector<Key> keys(slots);
  const size_t mask = slots - 1;
  for (size_t j = 0; j < tags_.size(); ++j) {
    if (tags_[j] == 0) {
      continue;
    }
    size_t i = slot_of(tags_[j], mask);
    while (tags[i] != 0) {
      i = (i + 1) & mask;
    }
    tags[i] = tags_[j];
    keys[i] = keys_[j];
  }
  tags_.swap(tags);
  keys_.swap(keys);
}

}  // namespace detail

namespace {

std::chrono::nanoseconds elapsed_since(MonoTime earlier, MonoTime now) {
  return now > earlier ? std::chrono::nanoseconds(now - earlier) : std::chrono::nanoseconds(0);
}

}  // namespace

ReplayCache::ReplayCache(const Clock& clock, size_t max_entries)
    : clock_(clock), max_entries_(max_entries), last_rotation_(clock.now()), started_at_(clock.unix_seconds()) {}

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
  const uint64_t hash = seeded_hash(k);
  std::lock_guard lock(mutex_);
  const auto elapsed = elapsed_since(last_rotation_, now);
  if (elapsed >= 2 * REPLAY_WINDOW) {
    // clear() keeps the tables, so a busy server does not reallocate every window.
    current_.clear();
    previous_.clear();
    last_rotation_ = now;
  } else if (elapsed >= REPLAY_WINDOW) {
    // The old current becomes previous; the old previous's storage is reused as the new current.
    previous_.swap(current_);
    current_.clear();
    last_rotation_ = now;
  }
  if (current_.contains(k, hash) || previous_.contains(k, hash)) {
    return Err{CryptoError{CryptoErrorKind::ReplayedClientHello}};
  }
  if (current_.size() >= max_entries_) {
    return Err{CryptoError{CryptoErrorKind::ReplayedClientHello}};
  }
  current_.insert(k, hash);
  return OK;
}

bool ReplayCache::seen_recently(std::span<const uint8_t, REPLAY_KEY_LEN> key) const {
  const MonoTime now = clock_.now();
  const Key k = to_key(key);
  const uint64_t hash = seeded_hash(k);
  std::lock_guard lock(mutex_);
  const auto elapsed = elapsed_since(last_rotation_, now);
  if (elapsed >= 2 * REPLAY_WINDOW) {
    return false;
  }
  if (elapsed >= REPLAY_WINDOW) {
    // A rotation is due: only the current generation would survive it.
    return current_.contains(k, hash);
  }
  return current_.contains(k, hash) || previous_.contains(k, hash);
}

}  // namespace kovra
