#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "app/connection.hpp"

#include "app/connection_workers.hpp"
#include "app/frame_update.hpp"
#include "app/settings.hpp"
#include "app/status_texts.hpp"
#include "app/system_proxy.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/transport/base/thread.hpp"

namespace kovra::app {
namespace {

// RunningWorkers counts the connect and disconnect workers still running, so the exit can wait
// for the desktop proxy to be put back.
struct RunningWorkers {
  std::mutex mutex;
  std::condition_variable idle;
  size_t count = 0;  // Guarded by mutex.
};

RunningWorkers& running_workers() {
  // Never destroyed: a detached worker may still give its ticket back while the process runs
  // its exit-time destructors.
  static RunningWorkers* const workers = new RunningWorkers;
  return *workers;
}

// WorkerTicket is one worker's place in the count, from its start on the main thread until its
// thread lets go of it.
class WorkerTicket {
 public:
  WorkerTicket() {
    std::lock_guard lock(running_workers().mutex);
    ++running_workers().count;
  }
  WorkerTicket(const WorkerTicket&) = delete;
  WorkerTicket& operator=(const WorkerTicket&) = delete;
  ~WorkerTicket() {
    RunningWorkers& workers = running_workers();
    std::lock_guard lock(workers.mutex);
    --workers.count;
    workers.idle.notify_all();
  }
};

}  // namespace

uint16_t parse_local_port(std::string_view text) {
  constexpr uint16_t FALLBACK = 1080;
  return parse_port(trim_white_space(text)).value_or(FALLBACK);
}

void connect(ClientApp& app) {
  if (is_connecting(app) || is_disconnecting(app)) {
    return;
  }
  auto parsed = parse_access_key(app.uri);
  if (!parsed) {
    set_status(app, invalid_key_status(parsed.error().display_text()), true);
    return;
  }
  AccessKey key = std::move(parsed.value());
  std::string label = "Direct · " + key.server;

  if (app.server_id) {
    std::optional<ServerEntry> entry = app.server_list.find(*app.server_id);
    if (entry && !entry->online) {
      set_status(app, provisioning_status(entry->country, entry->city), true);
      drop_access_key(std::move(key));
      return;
    }
    if (entry) {
      auto pub = decode_hex_key(entry->pub);
      if (pub) {
        // The directory's server replaces the link's; the link's pre-shared key stays.
        key.replace_server(entry->host);
        key.server_public_key = std::move(pub.value());
        label = entry->code + " · " + entry->country + " (" + entry->city + ")";
      }
    }
  }

  std::optional<ConnectionHandle> previous;
  ConnectionState old = std::exchange(app.connection, Disconnected{});
  if (auto* connected = std::get_if<Connected>(&old)) {
    previous.emplace(std::move(connected->handle));
  }

  uint16_t port = parse_local_port(app.port);
  (void)save_settings(app);
  reset_traffic_sampler(app);

  auto [sender, receiver] = make_oneshot<ConnectOutcome>();
  set_status(app, CONNECTING_STATUS, false);
  app.connection = Connecting{std::move(receiver), app.clock->now()};

  auto job =
      std::make_shared<ConnectJob>(ConnectJob{std::move(sender), std::move(key), std::move(label), std::move(previous),
                                              port, app.sysproxy, app.exit_trace_url, app.clock});
  auto ticket = std::make_shared<WorkerTicket>();
  spawn_detached([job, ticket]() mutable {
    connect_worker(std::move(*job));
    ticket.reset();
  });
}

void disconnect(ClientApp& app) {
  auto* connected = std::get_if<Connected>(&app.connection);
  if (connected == nullptr) {
    return;
  }
  auto handle = std::make_shared<ConnectionHandle>(std::move(connected->handle));
  auto [sender, receiver] = make_oneshot<std::string>();
  auto shared_sender = std::make_shared<OneShotSender<std::string>>(std::move(sender));
  set_status(app, DISCONNECTING_STATUS, false);
  reset_traffic_sampler(app);
  app.connection = Disconnecting{std::move(receiver)};
  auto ticket = std::make_shared<WorkerTicket>();
  spawn_detached([handle, shared_sender, ticket]() mutable {
    disconnect_worker(std::move(*handle), std::move(*shared_sender));
    ticket.reset();
  });
}

void choose_server(ClientApp& app, std::optional<std::string> server_id) {
  app.server_id = std::move(server_id);
  (void)save_settings(app);
  if (connected_handle(app) != nullptr) {
    connect(app);
  }
  app.page = Page::Connect;
}

bool wait_for_connection_workers(std::chrono::milliseconds limit) {
  RunningWorkers& workers = running_workers();
  std::unique_lock lock(workers.mutex);
  return workers.idle.wait_for(lock, limit, [&] { return workers.count == 0; });
}

std::string teardown_connection(ConnectionHandle handle) {
  if (handle.system_proxy_set) {
    (void)set_system_proxy(false, 0);
  }
  if (handle.stop) {
    raise_stop(handle.stop);
  }
  // The accept loop sees the flag within a few milliseconds; a loop that already failed on its
  // own has simply ended.
  handle.proxy_thread.join();
  return CLOSED_STATUS;
}

}  // namespace kovra::app
