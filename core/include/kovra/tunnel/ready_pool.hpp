#pragma once
// ReadyPool: values made ahead of need by an idle thread and taken by the threads that need
// them, so the work leaves the path a caller waits on. Taking a value wakes the maker, so the
// pool is refilled after use and the maker sleeps while the pool is full.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kovra/transport/base/wake_event.hpp"

namespace kovra {

template <typename T>
class ReadyPool {
 public:
  explicit ReadyPool(size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }
  ReadyPool(const ReadyPool&) = delete;
  ReadyPool& operator=(const ReadyPool&) = delete;

  // take hands out one ready value, or nothing when the pool is empty (the caller then makes
  // its own). A value is handed out once. Either way the pool is short now: `wanted` is notified.
  std::optional<T> take() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        out.emplace(std::move(items_.back()));
        items_.pop_back();
      }
    }
    wanted_.notify();
    return out;
  }

  // top_up adds one value from `make` (which returns std::optional<T>) when the pool holds fewer
  // than its capacity, and reports whether it added one. `make` runs outside the lock, so takers
  // never wait for it.
  template <typename Make>
  bool top_up(Make&& make) {
    if (full()) {
      return false;
    }
    std::optional<T> made = make();
    if (!made) {
      return false;
    }
    std::lock_guard lock(mutex_);
    if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(*made));
    return true;
  }

  bool full() const {
    std::lock_guard lock(mutex_);
    return items_.size() >= capacity_;
  }

  // wanted is notified whenever a value is taken (or asked for in vain), for a maker that sleeps
  // until the pool needs topping up.
  const WakeEvent& wanted() const { return wanted_; }

 private:
  WakeEvent wanted_;
  mutable std::mutex mutex_;
  std::vector<T> items_;  // reserved once, so values never move on growth
  const size_t capacity_;
};

}  // namespace kovra
