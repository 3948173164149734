#pragma once
// PacketQueue carries packets to one TUN session's writer: bounded, many senders, one receiver.
// Sending never blocks, so one slow client cannot stall the sessions that route to it. An empty
// entry asks the writer for a Pong.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kovra {

inline constexpr size_t PACKET_QUEUE_CAPACITY = 512;

namespace detail {
struct PacketQueueState;
}

class PacketSender;
class PacketReceiver;

// make_packet_queue creates a queue of `capacity` entries and its first sender and receiver.
std::pair<PacketSender, PacketReceiver> make_packet_queue(size_t capacity = PACKET_QUEUE_CAPACITY);

// PacketSender is one sending handle; copies are further senders. The queue counts live
// senders, and the receiver sees the end once the last one is gone and the queue is drained.
class PacketSender {
 public:
  PacketSender() = default;
  PacketSender(const PacketSender& other);
  PacketSender& operator=(const PacketSender& other);
  PacketSender(PacketSender&& other) noexcept : state_(std::move(other.state_)) {}
  PacketSender& operator=(PacketSender&& other) noexcept;
  ~PacketSender() { reset(); }

  // try_push queues `packet` without waiting. It returns false, and drops the packet, when the
  // queue is full, its receiver is gone or this handle is empty.
  bool try_push(std::vector<uint8_t> packet) const;
  // reset lets go of this handle.
  void reset();

 private:
  friend std::pair<PacketSender, PacketReceiver> make_packet_queue(size_t capacity);
  explicit PacketSender(std::shared_ptr<detail::PacketQueueState> state);
  std::shared_ptr<detail::PacketQueueState> state_;
};

// PacketReceiver is the queue's single receiving end; dropping it makes every later try_push fail.
class PacketReceiver {
 public:
  PacketReceiver() = default;
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;
  PacketReceiver(PacketReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  PacketReceiver& operator=(PacketReceiver&& other) noexcept;
  ~PacketReceiver() { reset(); }

  // pop waits for the next entry, in the order queued. It returns none once every sender is
  // gone and nothing is left to take.
  std::optional<std::vector<uint8_t>> pop();
  void reset();

 private:
  friend std::pair<PacketSender, PacketReceiver> make_packet_queue(size_t capacity);
  explicit PacketReceiver(std::shared_ptr<detail::PacketQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PacketQueueState> state_;
};

}  // namespace kovra
