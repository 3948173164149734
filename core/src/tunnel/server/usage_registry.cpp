#include "kovra/tunnel/server/usage_registry.hpp"

namespace kovra {

uint64_t UsageRegistry::usage_total(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    return 0;
  }
  return usage_bytes(*it->second);
}

std::shared_ptr<TrafficCounters> UsageRegistry::usage_for(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(name), new_traffic_counters()).first;
  }
  return it->second;
}

size_t UsageRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kovra
