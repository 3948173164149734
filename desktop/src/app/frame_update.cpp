// The state work of each frame: the pending automatic connect, the connection state's poll and
// transition, traffic sampling and the test results. Every poll is non-blocking.

#include "app/frame_update.hpp"

#include <utility>

#include "app/connection.hpp"
#include "app/settings.hpp"
#include "app/status_texts.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/text.hpp"

namespace kovra::app {
namespace {

uint64_t saturating_delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

void poll_connecting(ClientApp& app, Connecting& connecting) {
  TryRecv<ConnectOutcome> got = connecting.receiver.try_recv();
  if (got.value) {
    ConnectOutcome outcome = std::move(*got.value);
    if (outcome.ok()) {
      ConnectSuccess success = std::move(outcome.value());
      set_status(app, std::move(success.status), false);
      app.connection = Connected{std::move(success.handle)};
    } else {
      set_status(app, std::move(outcome.error()), true);
      app.connection = Disconnected{};
    }
  } else if (got.closed) {
    // The worker ended without its one message; waiting longer would leave the state stuck.
    set_status(app, WORKER_LOST_STATUS, true);
    app.connection = Disconnected{};
  }
}

void poll_disconnecting(ClientApp& app, Disconnecting& disconnecting) {
  TryRecv<std::string> got = disconnecting.receiver.try_recv();
  if (got.value) {
    set_status(app, std::move(*got.value), false);
    app.connection = Disconnected{};
  } else if (got.closed) {
    set_status(app, WORKER_LOST_STATUS, true);
    app.connection = Disconnected{};
  }
}

void take_test_result(ClientApp& app, ResultMailbox& mailbox) {
  std::optional<std::string> text = mailbox.take();
  if (text) {
    bool failed = std::string_view(*text).substr(0, FAIL_PREFIX.size()) == FAIL_PREFIX;
    set_status(app, std::move(*text), failed);
  }
}

}  // namespace

std::chrono::milliseconds update_state(ClientApp& app) {
  poll_key_store(app);
  // The automatic connect waits for the stored key while the store may still bring one.
  bool auto_connects = false;
  if (app.auto_connect_pending && is_disconnected(app) && !awaiting_stored_key(app)) {
    app.auto_connect_pending = false;
    auto_connects = !trim_white_space(app.uri).empty();
  }
  if (auto_connects) {
    connect(app);
  } else if (auto* connecting = std::get_if<Connecting>(&app.connection)) {
    poll_connecting(app, *connecting);
  } else if (auto* connected = std::get_if<Connected>(&app.connection)) {
    if (connected->handle.counters) {
      sample_traffic(app, *connected->handle.counters);
    }
  } else if (auto* disconnecting = std::get_if<Disconnecting>(&app.connection)) {
    poll_disconnecting(app, *disconnecting);
  }

  // The speed test is taken last, so its text wins when both finished in the same frame.
  take_test_result(app, app.selftest_result);
  take_test_result(app, app.speedtest_result);

  return is_disconnected(app) ? REPAINT_IDLE : REPAINT_ACTIVE;
}

void sample_traffic(ClientApp& app, const TrafficCounters& counters) {
  double elapsed = seconds_between(app.last_sample_at, app.clock->now());
  if (SAMPLE_INTERVAL_S > elapsed) {
    return;
  }
  uint64_t up = counters.bytes_up.load();
  uint64_t down = counters.bytes_down.load();
  // A handle fresher than the last reset can read below the stored totals: that is no traffic,
  // not a wrapped-around burst.
  double delta_up = static_cast<double>(saturating_delta(up, app.last_bytes_up));
  double delta_down = static_cast<double>(saturating_delta(down, app.last_bytes_down));
  app.upload_rate = app.upload_rate * 0.35 + delta_up / elapsed * 0.65;
  app.download_rate = app.download_rate * 0.35 + delta_down / elapsed * 0.65;
  app.last_bytes_up = up;
  app.last_bytes_down = down;
  app.last_sample_at = app.clock->now();
  app.upload_history.push(static_cast<float>(app.upload_rate));
  app.download_history.push(static_cast<float>(app.download_rate));
}

void reset_traffic_sampler(ClientApp& app) {
  app.upload_history = RateHistory();
  app.download_history = RateHistory();
  app.last_sample_at = app.clock->now();
  app.last_bytes_up = 0;
  app.last_bytes_down = 0;
  app.upload_rate = 0.0;
  app.download_rate = 0.0;
}

void close_connection(ClientApp& app) {
  ConnectionState state = std::exchange(app.connection, Disconnected{});
  if (auto* connected = std::get_if<Connected>(&state)) {
    (void)teardown_connection(std::move(connected->handle));
  } else if (auto* connecting = std::get_if<Connecting>(&state)) {
    // Closing the channel makes the worker's later send fail, and the worker then tears its
    // connection down itself; a connection that already arrived unseen is torn down here.
    std::optional<ConnectOutcome> pending = connecting->receiver.close();
    if (pending && pending->ok()) {
      (void)teardown_connection(std::move(pending->value().handle));
    }
  }
}

void on_exit(ClientApp& app) {
  close_connection(app);
  (void)wait_for_connection_workers(EXIT_WORKER_WAIT);
  // A key saved just before closing still reaches a store that answers; a silent one is not
  // waited for.
  finish_key_store(app, app.key_keeping.stall_reported ? std::chrono::milliseconds(0) : STORE_EXIT_WAIT);
  wipe_string(app.uri);
  wipe_string(app.key_keeping.legacy_line);
}

}  // namespace kovra::app
