#pragma once
// BusyGuard clears a job's busy flag when the job's body is left, however it is left, so a
// refused second start can never outlive the job.

#include "app/client_app.hpp"

namespace kovra::app {

class BusyGuard {
 public:
  explicit BusyGuard(BusyFlag& busy) : busy_(busy) {}
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() { busy_.clear(); }

 private:
  BusyFlag& busy_;
};

}  // namespace kovra::app
