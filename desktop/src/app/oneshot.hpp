#pragma once
// A one-shot channel: one sender hands at most one value to one receiver. The receiver polls it
// without blocking; either end may go away first, and each end can tell.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kovra::app {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;      // Guarded by mutex.
  bool sender_gone = false;    // Guarded by mutex.
  bool receiver_gone = false;  // Guarded by mutex.
};

}  // namespace detail

template <class T>
class OneShotReceiver;

// OneShotSender::send delivers the value and returns nothing, or hands the value back when the
// receiver is already gone (or a value was sent before), so the caller can dispose of it
// properly. Destroying the sender without sending closes the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneShotSender() { close(); }

  [[nodiscard]] std::optional<T> send(T value) {
    if (!state_) {
      return std::optional<T>(std::move(value));
    }
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->value.has_value() || state_->sender_gone) {
      return std::optional<T>(std::move(value));
    }
    state_->value.emplace(std::move(value));
    state_->sender_gone = true;
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// TryRecv is one poll: a value, or none; `closed` says the sender went away without sending, so
// nothing will ever arrive.
template <class T>
struct TryRecv {
  std::optional<T> value;
  bool closed = false;
};

// OneShotReceiver polls without blocking. close() ends the channel from this side and returns a
// value that was sent but not yet taken, so no value is ever lost unseen.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    (void)close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneShotReceiver() { (void)close(); }

  TryRecv<T> try_recv() {
    TryRecv<T> out;
    if (!state_) {
      out.closed = true;
      return out;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->value.has_value()) {
      out.value.emplace(std::move(*state_->value));
      state_->value.reset();
      state_->receiver_gone = true;  // one shot: nothing else can come
    } else if (state_->sender_gone) {
      out.closed = true;
    }
    return out;
  }

  [[nodiscard]] std::optional<T> close() {
    std::optional<T> pending;
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      if (state_->value.has_value()) {
        pending.emplace(std::move(*state_->value));
        state_->value.reset();
      }
    }
    state_.reset();
    return pending;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// make_oneshot creates a connected sender and receiver.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kovra::app
