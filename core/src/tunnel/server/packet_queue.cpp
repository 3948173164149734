#include "kovra/tunnel/server/packet_queue.hpp"

namespace kovra {
namespace detail {

// A ring of entries sized once at creation, so queuing a packet moves its vector and allocates
// nothing.
struct PacketQueueState {
  explicit PacketQueueState(size_t capacity) : ring(capacity) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<std::vector<uint8_t>> ring;  // Guarded by mutex.
  size_t head = 0;                         // Guarded by mutex.
  size_t count = 0;                        // Guarded by mutex.
  size_t senders = 0;                      // Guarded by mutex.
  bool receiver_alive = true;              // Guarded by mutex.
};

}  // namespace detail

PacketSender::PacketSender(std::shared_ptr<detail::PacketQueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

PacketSender::PacketSender(const PacketSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

PacketSender& PacketSender::operator=(const PacketSender& other) {
  if (this != &other) {
    PacketSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PacketSender& PacketSender::operator=(PacketSender&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PacketSender::reset() {
  if (!state_) {
    return;
  }
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) {
    state_->ready.notify_all();
  }
  state_.reset();
}

bool PacketSender::try_push(std::vector<uint8_t> packet) const {
  if (!state_) {
    return false;
  }
  {
    std::lock_guard lock(state_->mutex);
    detail::PacketQueueState& q = *state_;
    if (!q.receiver_alive || q.count == q.ring.size()) {
      return false;
    }
    q.ring[(q.head + q.count) % q.ring.size()] = std::move(packet);
    ++q.count;
  }
  state_->ready.notify_one();
  return true;
}

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PacketReceiver::reset() {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Packets nobody will read free their memory now rather than with the last sender.
    for (auto& entry : state_->ring) {
      std::vector<uint8_t>().swap(entry);
    }
    state_->count = 0;
  }
  state_.reset();
}

std::optional<std::vector<uint8_t>> PacketReceiver::pop() {
  if (!state_) {
    return std::nullopt;
  }
  std::unique_lock lock(state_->mutex);
  detail::PacketQueueState& q = *state_;
  q.ready.wait(lock, [&q] { return q.count > 0 || q.senders == 0; });
  if (q.count == 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> entry = std::move(q.ring[q.head]);
  q.ring[q.head] = std::vector<uint8_t>();
  q.head = (q.head + 1) % q.ring.size();
  --q.count;
  return entry;
}

std::pair<PacketSender, PacketReceiver> make_packet_queue(size_t capacity) {
  auto state = std::make_shared<detail::PacketQueueState>(capacity == 0 ? 1 : capacity);
  return {PacketSender(state), PacketReceiver(state)};
}

}  // namespace kovra
