#pragma once
// The state work of each frame and of the window's close: the pending automatic connect, the
// connection state's poll and transition, traffic sampling and the test results. Drawing is the
// ui layer's.

#include <chrono>

#include "app/client_app.hpp"
#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra::app {

inline constexpr std::chrono::milliseconds REPAINT_ACTIVE{33};
inline constexpr std::chrono::milliseconds REPAINT_IDLE{250};
inline constexpr double SAMPLE_INTERVAL_S = 0.45;

// A connect or disconnect worker may be between switching the desktop proxy and switching it
// back; the process must not end under it, or the desktop is left pointing at a dead port.
inline constexpr std::chrono::milliseconds EXIT_WORKER_WAIT{5000};

// update_state runs a frame's state work: the secret store's answers, the pending automatic
// connect (once the stored key is known, or the store has been reported silent), the poll of the
// connection state and its transition, the finished test results. It returns how soon the next
// frame should be painted. A worker that vanished without a word ends in Disconnected with
// WORKER_LOST_STATUS as an error.
std::chrono::milliseconds update_state(ClientApp& app);

// sample_traffic folds the counters into the smoothed rates and histories, at most once per
// SAMPLE_INTERVAL_S.
void sample_traffic(ClientApp& app, const TrafficCounters& counters);

// reset_traffic_sampler clears the rates, totals and histories and restarts the interval.
void reset_traffic_sampler(ClientApp& app);

// close_connection leaves the state Disconnected at once: a live connection (or one that has
// arrived but was not yet taken) is torn down on this thread; a worker still running finds its
// channel closed and tears its own connection down.
void close_connection(ClientApp& app);

// on_exit runs once when the window closes: close_connection, then a wait of at most
// EXIT_WORKER_WAIT for connect and disconnect workers still running and of at most
// STORE_EXIT_WAIT for key saves the store has not answered (none when it has been silent), then
// the access-key texts are wiped. Settings are not saved.
void on_exit(ClientApp& app);

}  // namespace kovra::app
