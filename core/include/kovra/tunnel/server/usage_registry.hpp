#pragma once
// UsageRegistry keeps one shared TrafficCounters per user name: bytes up and down are the
// user's usage, the connection counts are the user's sessions. Entries live as long as the
// registry.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra {

class UsageRegistry {
 public:
  UsageRegistry() = default;
  UsageRegistry(const UsageRegistry&) = delete;
  UsageRegistry& operator=(const UsageRegistry&) = delete;

  // usage_total is bytes_up + bytes_down of `name`, saturating at 2^64 - 1, or 0 for a name
  // that has no entry; it never creates one.
  uint64_t usage_total(std::string_view name) const;

  // usage_for returns the counters of `name`, created at zero on the first call.
  std::shared_ptr<TrafficCounters> usage_for(std::string_view name);

  // size is the number of names with an entry.
  size_t size() const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<std::string, std::shared_ptr<TrafficCounters>, NameHash, std::equal_to<>> entries_;
};

}  // namespace kovra
