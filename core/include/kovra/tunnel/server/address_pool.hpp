#pragma once
// AddressPool leases TUN session addresses in 10.77.0.0/16 and routes packets between the
// sessions that hold them. The gateway is 10.77.0.1; leases run from 10.77.0.2 to
// 10.77.255.251 and never end in .0 or .255.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovra/transport/base/io_error.hpp"
#include "kovra/transport/base/result.hpp"
#include "kovra/tunnel/server/ip_address.hpp"
#include "kovra/tunnel/server/packet_queue.hpp"

namespace kovra {

inline constexpr uint16_t POOL_FIRST_INDEX = 2;
inline constexpr uint32_t POOL_INDEX_COUNT = 65530;  // indexes 2 ..= 65531
inline constexpr size_t MAX_TUN_SESSIONS_PER_NAME = 5;

// PacketSink receives Internet-bound packets; an empty function means there is none.
using PacketSink = std::function<Status<IoError>(std::span<const uint8_t>)>;

class AddressPool {
 public:
  explicit AddressPool(PacketSink packet_sink = {}, bool client_to_client = false);
  AddressPool(const AddressPool&) = delete;
  AddressPool& operator=(const AddressPool&) = delete;

  // lease_address gives the session of user `name` the next free address, and keeps `sender`
  // as the way to reach it. It returns none, keeping nothing, when the name already holds five
  // leases or no address is free.
  std::optional<Ipv4Bytes> lease_address(std::string_view name, PacketSender sender);

  // route_packet queues `packet` for the session leasing `address`, without waiting. It
  // returns false, dropping the packet, when no session leases it or its queue is full or gone.
  bool route_packet(const Ipv4Bytes& address, std::vector<uint8_t> packet);

  // release_address ends the lease of `address`, if any, and lets go of its sender.
  void release_address(const Ipv4Bytes& address);

  // deliver_client_packet applies the packet rules to one packet the session at `own` sent
  // and carries out the outcome: a gateway echo reply to `own`, a copy to another session, or
  // the sink (whose result is ignored). Everything else is dropped.
  void deliver_client_packet(const Ipv4Bytes& own, std::span<const uint8_t> packet);

  // next_index is where the next address scan starts.
  uint16_t next_index() const;
  size_t lease_count() const;

 private:
  struct Lease {
    PacketSender sender;
    std::string name;
  };

  const PacketSink packet_sink_;
  const bool client_to_client_;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Lease> leases_;           // Guarded by mutex_.
  std::unordered_map<std::string, size_t> name_counts_;  // Guarded by mutex_.
  uint16_t next_index_ = POOL_FIRST_INDEX;               // Guarded by mutex_.
};

// pool_address is the address of pool index v: 10.77.(v / 256).(v % 256).
inline Ipv4Bytes pool_address(uint32_t v) { return {10, 77, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

}  // namespace kovra
