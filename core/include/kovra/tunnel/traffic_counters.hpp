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

// saturating_add is a + b, or 2^64 - 1 when the sum does not fit.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// usage_bytes is bytes_up + bytes_down, saturating: a server user's usage.
inline uint64_t usage_bytes(const TrafficCounters& c) { return saturating_add(c.bytes_up.load(), c.bytes_down.load()); }

// new_traffic_counters returns fresh shared counters, all four at 0.
inline std::shared_ptr<TrafficCounters> new_traffic_counters() { return std::make_shared<TrafficCounters>(); }

}  // namespace kovra
