// Connection control on the main thread: connect, disconnect, teardown and the desktop proxy
// switch. The slow work runs in the workers; results come back through one-shot channels.

#include <memory>
#include <utility>

#include "app/client_app.hpp"
#include "app/connection_workers.hpp"
#include "kovra/text.hpp"
#include "kovra/thread.hpp"

namespace kovra::app {
namespace {

void set_error(ClientApp& app, std::string text) {
  app.status_text = std::move(text);
  app.status_is_error = true;
}

}  // namespace

uint16_t parse_local_port(std::string_view text) {
  constexpr uint16_t FALLBACK = 1080;
  std::string_view digits = trim_white_space(text);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return FALLBACK;
  }
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return FALLBACK;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) {
      return FALLBACK;
    }
  }
  return static_cast<uint16_t>(value);
}

void connect(ClientApp& app) {
  if (is_connecting(app) || is_disconnecting(app)) {
    return;
  }
  auto parsed = parse_access_key(app.uri);
  if (!parsed) {
    set_error(app, "Invalid key: " + parsed.error().display_text());
    return;
  }
  AccessKey key = std::move(parsed.value());
  std::string label = "Direct · " + key.server;

  if (app.server_id) {
    std::optional<ServerEntry> entry = app.server_list.find(*app.server_id);
    if (entry && !entry->online) {
      set_error(app, entry->country + " (" + entry->city + ") is provisioning soon.");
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
  app.status_is_error = false;
  app.status_text = "Connecting Post-Quantum Proxy tunnel...";
  app.connection = Connecting{std::move(receiver), app.clock->now()};

  auto job = std::make_shared<ConnectJob>(ConnectJob{std::move(sender), std::move(key), std::move(label),
                                                     std::move(previous), port, app.sysproxy, app.exit_trace_url,
                                                     app.clock});
  spawn_detached([job]() mutable { connect_worker(std::move(*job)); });
}

void disconnect(ClientApp& app) {
  auto* connected = std::get_if<Connected>(&app.connection);
  if (connected == nullptr) {
    return;
  }
  auto handle = std::make_shared<ConnectionHandle>(std::move(connected->handle));
  auto [sender, receiver] = make_oneshot<std::string>();
  auto shared_sender = std::make_shared<OneShotSender<std::string>>(std::move(sender));
  app.status_is_error = false;
  app.status_text = "Disconnecting cleanly...";
  reset_traffic_sampler(app);
  app.connection = Disconnecting{std::move(receiver)};
  spawn_detached([handle, shared_sender]() mutable {
    disconnect_worker(std::move(*handle), std::move(*shared_sender));
  });
}

std::string teardown_connection(ConnectionHandle handle) {
  if (handle.system_proxy_set) {
    (void)set_system_proxy(false, 0);
  }
  if (handle.stop) {
    handle.stop->store(true);
  }
  // The accept loop sees the flag within a few milliseconds; a loop that already failed on its
  // own has simply ended.
  handle.proxy_thread.join();
  return CLOSED_STATUS;
}

}  // namespace kovra::app
