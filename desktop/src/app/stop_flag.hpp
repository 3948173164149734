#pragma once
// The stop flag the app hands to every accept loop it starts (a connection's local proxy, the
// self-test's servers): the loop ends soon after its owner raises the flag. The app names the
// type and does all three things with it through this header only, so the type is chosen here.

#include <memory>

#include "kovra/transport/base/stop_signal.hpp"

namespace kovra::app {

using StopFlag = kovra::StopFlag;

// make_stop_flag returns a fresh flag, not raised.
inline StopFlag make_stop_flag() { return std::make_shared<StopSignal>(); }

// raise_stop tells every loop holding `stop` to end.
inline void raise_stop(const StopFlag& stop) { stop->request_stop(); }

// stop_raised says whether `stop` was raised.
inline bool stop_raised(const StopFlag& stop) { return stop->stop_requested(); }

}  // namespace kovra::app
