#include "kovra/transport/base/stop_signal.hpp"

namespace kovra {

void StopSignal::request_stop() {
  requested_.store(true);
  // Never cleared: every later poll() on the descriptor returns at once as well.
  wake_.notify();
}

}  // namespace kovra
