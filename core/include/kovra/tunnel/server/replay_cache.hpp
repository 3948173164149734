#pragma once
// ReplayCache remembers the client ephemeral keys of recent ClientHellos in two generations, so
// a replayed ClientHello is refused for at least one window (130 s) after its first use.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "kovra/crypto/crypto_error.hpp"
#include "kovra/transport/base/clock.hpp"
#include "kovra/transport/base/result.hpp"

namespace kovra {

inline constexpr size_t REPLAY_KEY_LEN = 32;
// A flood of handshakes may admit at most this many new keys per generation.
inline constexpr size_t REPLAY_MAX_ENTRIES = 32768;
inline constexpr std::chrono::seconds REPLAY_WINDOW{130};

namespace detail {

// ReplayKeySet is an open-addressed set of 32-byte keys, at most half full, probed linearly from
// a keyed hash the caller computes once for both generations. clear() keeps the table.
class ReplayKeySet {
 public:
  using Key = std::array<uint8_t, REPLAY_KEY_LEN>;
  bool contains(const Key& key, uint64_t hash) const;
  // insert adds a key that is not present yet.
  void insert(const Key& key, uint64_t hash);
  void clear();
  size_t size() const { return size_; }
  void swap(ReplayKeySet& other) noexcept;

 private:
  void grow();
  // tags_[i] is 0 for an empty slot, else the key's hash with its lowest bit set.
  std::vector<uint64_t> tags_;
  std::vector<Key> keys_;
  size_t size_ = 0;
};

}  // namespace detail

class ReplayCache {
 public:
  // Both generations start empty, with the last rotation now on `clock` (which must outlive it);
  // the wall clock's reading now is the start predates_start measures against.
  // The server always uses REPLAY_MAX_ENTRIES.
  explicit ReplayCache(const Clock& clock = system_clock(), size_t max_entries = REPLAY_MAX_ENTRIES);
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // check_and_insert rotates the generations when a window has passed (clears both after two),
  // then records `key`. It returns ReplayedClientHello when the key is in either generation or
  // the current one is full; nothing is recorded then.
  Status<CryptoError> check_and_insert(std::span<const uint8_t, REPLAY_KEY_LEN> key);

  // seen_recently tells whether check_and_insert, called now, would find `key` already present.
  // It changes nothing.
  bool seen_recently(std::span<const uint8_t, REPLAY_KEY_LEN> key) const;

  // predates_start is true for a ClientHello stamped (Unix seconds) before this cache began: it
  // may have been used before a restart, when no cache of this run was there to see it, so it
  // counts as a replay.
  bool predates_start(uint64_t timestamp) const { return timestamp < started_at_; }

 private:
  using Key = detail::ReplayKeySet::Key;
  static Key to_key(std::span<const uint8_t, REPLAY_KEY_LEN> key);

  const Clock& clock_;
  const size_t max_entries_;
  mutable std::mutex mutex_;
  detail::ReplayKeySet current_;   // Guarded by mutex_.
  detail::ReplayKeySet previous_;  // Guarded by mutex_.
  MonoTime last_rotation_;         // Guarded by mutex_.
  const uint64_t started_at_;      // the wall clock at creation, Unix seconds
};

}  // namespace kovra
