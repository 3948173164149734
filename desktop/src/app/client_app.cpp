#include "app/client_app.hpp"

#include "app/directory.hpp"
#include "app/settings.hpp"
#include "kovra/transport/base/text.hpp"

namespace kovra::app {

std::vector<ServerEntry> builtin_servers() {
  return {
      ServerEntry{"nl", "NL", "Netherlands", "Dronten", "", "", std::nullopt, false},
      ServerEntry{"de-fra", "DE", "Germany", "Frankfurt", "", "", std::nullopt, false},
      ServerEntry{"fi-hel", "FI", "Finland", "Helsinki", "", "", std::nullopt, false},
  };
}

const char* dns_preset_name(DnsPreset preset) {
  switch (preset) {
    case DnsPreset::AdGuard:
      return "adguard";
    case DnsPreset::Quad9:
      return "quad9";
    case DnsPreset::Google:
      return "google";
    case DnsPreset::Custom:
      return "custom";
    case DnsPreset::Cloudflare:
      break;
  }
  return "cloudflare";
}

DnsPreset parse_dns_preset(std::string_view word) {
  if (word == "adguard") {
    return DnsPreset::AdGuard;
  }
  if (word == "quad9") {
    return DnsPreset::Quad9;
  }
  if (word == "google") {
    return DnsPreset::Google;
  }
  if (word == "custom") {
    return DnsPreset::Custom;
  }
  return DnsPreset::Cloudflare;
}

void set_status(ClientApp& app, std::string text, bool is_error) {
  app.status_text = std::move(text);
  app.status_is_error = is_error;
}

ConnectionHandle& ConnectionHandle::operator=(ConnectionHandle&& o) noexcept {
  if (this != &o) {
    // The handle being replaced lets its proxy thread go, exactly as destroying it would.
    proxy_thread.detach();
    label = std::move(o.label);
    started = o.started;
    system_proxy_set = o.system_proxy_set;
    port = o.port;
    proxy_thread = std::move(o.proxy_thread);
    stop = std::move(o.stop);
    counters = std::move(o.counters);
    exit_ip = std::move(o.exit_ip);
  }
  return *this;
}

ClientApp ClientApp::create(const AppOptions& options) {
  ClientApp app;
  app.clock = options.clock;
  app.directory_url = options.directory_url;
  app.exit_trace_url = options.exit_trace_url;
  app.speed_test_url = options.speed_test_url;
  app.last_sample_at = app.clock->now();

  // The stored key comes later, through the frame update, once the store answers.
  app.key_store = KeyStore::start();
  load_settings(app);
  // Before that, only an earlier release's file can have brought a key. A settings file that had
  // to be kept aside says so first.
  if (!app.uri.empty() && app.status_text == READY_STATUS) {
    if (app.key_store.available()) {
      set_status(app, key_loaded_status(KeySource::SettingsFile), false);
    } else {
      set_status(app, KEY_KEPT_IN_FILE_STATUS, true);
    }
  }

  // Every launch refreshes the directory, also when no settings could be read.
  start_directory_refresh(app);

  // The key the automatic connect needs may still be on its way from the store.
  app.auto_connect_pending = app.auto_connect && (!trim_white_space(app.uri).empty() || app.key_keeping.lookup_pending);
  return app;
}

}  // namespace kovra::app
