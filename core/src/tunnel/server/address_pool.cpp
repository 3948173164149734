#include "kovra/tunnel/server/address_pool.hpp"

#include "kovra/tunnel/server/tun_packet.hpp"

namespace kovra {
namespace {

uint32_t key_of(const Ipv4Bytes& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

}  // namespace

AddressPool::AddressPool(PacketSink packet_sink, bool client_to_client)
    : packet_sink_(std::move(packet_sink)), client_to_client_(client_to_client) {}

std::optional<Ipv4Bytes> AddressPool::lease_address(std::string_view name, PacketSender sender) {
  std::lock_guard lock(mutex_);
  // The session count, the scan and the insertion share one hold of the lock, so two attaches
  // never lease one address or slip past the per-name limit together.
  auto count = name_counts_.find(std::string(name));
  if (count != name_counts_.end() && count->second >= MAX_TUN_SESSIONS_PER_NAME) {
    return std::nullopt;
  }
  // Starting where the last scan stopped normally finds a free address at the first probe.
  for (uint32_t i = 0; i < POOL_INDEX_COUNT; ++i) {
    const uint32_t v =
        (static_cast<uint32_t>(next_index_) - POOL_FIRST_INDEX + i) % POOL_INDEX_COUNT + POOL_FIRST_INDEX;
    const uint32_t last_octet = v % 256;
    if (last_octet == 0 || last_octet == 255 || v == 1) {
      continue;
    }
    const Ipv4Bytes address = pool_address(v);
    if (leases_.count(key_of(address)) != 0) {
      continue;
    }
    leases_.emplace(key_of(address), Lease{std::move(sender), std::string(name)});
    ++name_counts_[std::string(name)];
    next_index_ = v < POOL_INDEX_COUNT ? static_cast<uint16_t>(v + 1) : POOL_FIRST_INDEX;
    return address;
  }
  return std::nullopt;
}

bool AddressPool::route_packet(const Ipv4Bytes& address, std::vector<uint8_t> packet) {
  PacketSender sender;
  {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(key_of(address));
    if (it == leases_.end()) {
      return false;
    }
    sender = it->second.sender;
  }
  // Queued outside the lock: a copy of the sender keeps the queue reachable even if the lease
  // ends meanwhile.
  return sender.try_push(std::move(packet));
}

void AddressPool::release_address(const Ipv4Bytes& address) {
  Lease released;
  {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(key_of(address));
    if (it == leases_.end()) {
      return;
    }
    released = std::move(it->second);
    leases_.erase(it);
    auto count = name_counts_.find(released.name);
    if (count != name_counts_.end() && --count->second == 0) {
      name_counts_.erase(count);
    }
  }
  // `released` drops its sender here, outside the lock; the last sender wakes the writer.
}

void AddressPool::deliver_client_packet(const Ipv4Bytes& own, std::span<const uint8_t> packet) {
  TunPacketRoute route = classify_tun_packet(packet, own, client_to_client_, static_cast<bool>(packet_sink_));
  switch (route.action) {
    case TunPacketAction::Drop:
      return;
    case TunPacketAction::ReplyToSelf:
      route_packet(own, std::move(route.reply));
      return;
    case TunPacketAction::ForwardToClient:
      route_packet(route.destination, std::vector<uint8_t>(route.packet.begin(), route.packet.end()));
      return;
    case TunPacketAction::ToSink:
      (void)packet_sink_(route.packet);
      return;
  }
}

uint16_t AddressPool::next_index() const {
  std::lock_guard lock(mutex_);
  return next_index_;
}

size_t AddressPool::lease_count() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

}  // namespace kovra
