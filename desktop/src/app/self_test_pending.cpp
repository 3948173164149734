// Placeholder so the program links until the loopback self-test is written; it keeps the one
// promise its caller relies on: the busy flag is cleared.

#include "app/jobs.hpp"

namespace kovra::app {

// FIXME: run the loopback self-test once the tunnel server and the local proxy are in.
void self_test_worker(ResultMailbox /*result*/, BusyFlag busy) { busy.clear(); }

}  // namespace kovra::app
