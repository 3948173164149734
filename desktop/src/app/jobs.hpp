#pragma once
// Starting the background jobs the pages ask for. Each job runs on its own detached thread with
// only the shared handles it reports through; its starter sets the busy flag, and the job clears
// it when it ends, however it ends. The bodies live with their concepts (directory.hpp,
// self_test.hpp, speed_test.hpp).

#include "app/client_app.hpp"

namespace kovra::app {

// start_self_test and start_speed_test start their job unless it is running, saying so in the
// status line; the job's result later replaces that text. A start refused because the job runs
// changes nothing.
void start_self_test(ClientApp& app);
void start_speed_test(ClientApp& app);

}  // namespace kovra::app
