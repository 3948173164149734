#pragma once
// TrafficCounters are the shared byte and connection counts of one local-proxy connection or of
// one server user. Every access is sequentially consistent; no lock guards them.

#include <atomic>
#include <cstdint>
#include <memory>

namespace kovra {

struct TrafficCounters {
  std::atomic<uint64_t> total_connections{0};
  std::atomic<uint64_t> active_connections{0};
  std::atomic<uint64_t> bytes_up{0};
  std::atomic<uint64_t> bytes_down{0};
};

// new_traffic_counters returns fresh shared counters, all four at 0.
inline std::shared_ptr<TrafficCounters> new_traffic_counters() { return std::make_shared<TrafficCounters>(); }

}  // namespace kovra
