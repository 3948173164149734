#pragma once
// TrafficCounters: the shared counters of one client connection or one server user. The proxy and
// relay threads add to them; readers only display them, so plain atomic loads suffice.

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

}  // namespace kovra
