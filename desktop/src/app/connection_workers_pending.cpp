// Placeholder worker bodies so the program links until the tunnel core's local proxy lands.

#include "app/connection_workers.hpp"

namespace kovra::app {

// FIXME: bind the local port and run the local proxy; until then every connect fails plainly.
void connect_worker(ConnectJob job) {
  if (job.previous) {
    (void)teardown_connection(std::move(*job.previous));
  }
  (void)job.sender.send(ConnectOutcome(Err{std::string("Could not open local proxy port: not built yet")}));
}

void disconnect_worker(ConnectionHandle handle, OneShotSender<std::string> sender) {
  (void)sender.send(teardown_connection(std::move(handle)));
}

}  // namespace kovra::app
