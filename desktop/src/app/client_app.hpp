#pragma once
// The application record and the shared handles it holds. Only the main thread touches a
// ClientApp; background jobs get copies of the shared handles they report through (ServerList,
// ResultMailbox, BusyFlag, channels) and nothing else. The operations on the record live beside
// their sources: connection.hpp, frame_update.hpp, settings.hpp, system_proxy.hpp,
// directory.hpp and jobs.hpp.
//
// [SECTION] Shared handles: ResultMailbox, BusyFlag, ServerEntry, ServerList
// [SECTION] Small types: DnsPreset, Page, RateHistory
// [SECTION] Connections: ConnectionHandle, ConnectOutcome, ConnectionState
// [SECTION] The record: ClientApp
// [SECTION] State queries

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/defaults.hpp"
#include "app/oneshot.hpp"
#include "app/secret_store.hpp"
#include "app/status_texts.hpp"
#include "app/stop_flag.hpp"
#include "kovra/transport/base/clock.hpp"
#include "kovra/transport/base/result.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/traffic_counters.hpp"

namespace kovra::app {

// [SECTION] Shared handles ------------------------------------------------------------------

// ResultMailbox is a shared, locked slot for one text. Copies share the slot. A job stores its
// text (replacing any earlier one); the frame update takes it out, leaving the slot empty.
class ResultMailbox {
 public:
  ResultMailbox() : state_(std::make_shared<State>()) {}
  void store(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->text = std::move(text);
  }
  // take empties the slot and returns what it held.
  std::optional<std::string> take() {
    std::lock_guard lock(state_->mutex);
    std::optional<std::string> out = std::move(state_->text);
    state_->text.reset();
    return out;
  }
  // peek copies the text and leaves it in place (the exit address is read every frame).
  std::optional<std::string> peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::string> text;  // Guarded by mutex.
  };
  std::shared_ptr<State> state_;
};

// BusyFlag marks a running job. Copies share the flag. try_start sets it and returns true only
// when it was clear, so a second start is refused; the job calls clear when it ends, however it
// ends.
class BusyFlag {
 public:
  BusyFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool try_start() { return !flag_->exchange(true); }
  void clear() { flag_->store(false); }
  bool is_set() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// ServerEntry is one server of the directory.
struct ServerEntry {
  std::string id;
  std::string code;
  std::string country;
  std::string city;
  std::string host;  // "host:port"
  std::string pub;   // the server's public key as 64 hex digits
  std::optional<uint32_t> ping_ms;
  bool online = false;
};

// ServerList is the shared, locked list of directory servers. Copies share the list. Every
// access holds the lock only for the copy or the replacement.
class ServerList {
 public:
  ServerList() : state_(std::make_shared<State>()) {}
  explicit ServerList(std::vector<ServerEntry> entries) : ServerList() { replace(std::move(entries)); }
  std::vector<ServerEntry> snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }
  void replace(std::vector<ServerEntry> entries) {
    std::lock_guard lock(state_->mutex);
    state_->entries = std::move(entries);
  }
  // find copies the first entry with this id.
  std::optional<ServerEntry> find(std::string_view id) const {
    std::lock_guard lock(state_->mutex);
    for (const ServerEntry& e : state_->entries) {
      if (e.id == id) {
        return e;
      }
    }
    return std::nullopt;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<ServerEntry> entries;  // Guarded by mutex.
  };
  std::shared_ptr<State> state_;
};

// builtin_servers are the three entries shown before the directory has been read; none is
// online.
std::vector<ServerEntry> builtin_servers();

// [SECTION] Small types ---------------------------------------------------------------------

enum class DnsPreset : uint8_t { Cloudflare = 0, AdGuard = 1, Quad9 = 2, Google = 3, Custom = 4 };

// dns_preset_name is the settings-file word of a preset; parse_dns_preset reads one, anything
// unknown giving Cloudflare.
const char* dns_preset_name(DnsPreset preset);
DnsPreset parse_dns_preset(std::string_view word);

enum class Page : uint8_t { Connect, Servers, Plans, Settings };

// RateHistory is a ring of the last RATE_HISTORY_LEN rate samples, oldest first.
inline constexpr size_t RATE_HISTORY_LEN = 36;

class RateHistory {
 public:
  // A fresh history holds RATE_HISTORY_LEN zeros.
  RateHistory() : len_(RATE_HISTORY_LEN) {}
  size_t size() const { return len_; }
  // at(0) is the oldest sample.
  float at(size_t i) const { return buf_[(head_ + i) % RATE_HISTORY_LEN]; }
  float newest() const { return len_ == 0 ? 0.0f : at(len_ - 1); }
  // push drops the oldest sample when full, then appends.
  void push(float v) {
    if (len_ >= RATE_HISTORY_LEN) {
      head_ = (head_ + 1) % RATE_HISTORY_LEN;
      --len_;
    }
    buf_[(head_ + len_) % RATE_HISTORY_LEN] = v;
    ++len_;
  }
  // values copies the samples oldest first (for plotting).
  std::vector<float> values() const {
    std::vector<float> out(len_);
    for (size_t i = 0; i < len_; ++i) {
      out[i] = at(i);
    }
    return out;
  }

 private:
  std::array<float, RATE_HISTORY_LEN> buf_{};
  size_t head_ = 0;
  size_t len_ = 0;
};

// [SECTION] Connections ---------------------------------------------------------------------

// ConnectionHandle is what a live connection owns. teardown_connection ends it properly;
// destroying a handle without it leaves the proxy thread running detached.
struct ConnectionHandle {
  std::string label;  // "Direct · {server}" or "{code} · {country} ({city})"
  MonoTime started{};
  bool system_proxy_set = false;
  uint16_t port = 0;
  JoinableThread proxy_thread;
  StopFlag stop;
  std::shared_ptr<TrafficCounters> counters;
  ResultMailbox exit_ip;

  ConnectionHandle() = default;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  ConnectionHandle(ConnectionHandle&&) noexcept = default;
  ConnectionHandle& operator=(ConnectionHandle&& o) noexcept;
  ~ConnectionHandle() { proxy_thread.detach(); }
};

// ConnectSuccess is the connect worker's good news: the live connection and its status text.
struct ConnectSuccess {
  ConnectionHandle handle;
  std::string status;
};

// ConnectOutcome is the connect worker's single message: a live connection, or an error text.
using ConnectOutcome = Result<ConnectSuccess, std::string>;

struct Disconnected {};
struct Connecting {
  OneShotReceiver<ConnectOutcome> receiver;
  MonoTime started{};
};
struct Connected {
  ConnectionHandle handle;
};
struct Disconnecting {
  OneShotReceiver<std::string> receiver;
};

using ConnectionState = std::variant<Disconnected, Connecting, Connected, Disconnecting>;

// [SECTION] The record ----------------------------------------------------------------------

// KeyKeeping is what the record knows about where its access key is kept.
struct KeyKeeping {
  // The start-up lookup in the secret store was asked and has not answered.
  bool lookup_pending = false;
  // The key text is the one to keep in the store: the lookup answered, or the user changed the
  // key. Until then a save leaves the store alone, so a lookup that failed never clears it.
  bool settled = false;
  // The user edited, pasted or wiped the key; a late lookup answer no longer replaces it.
  bool user_changed = false;
  // A save came before the key was settled; the key goes to the store once it is.
  bool save_deferred = false;
  // The store's silence has been reported in the status line.
  bool stall_reported = false;
  // The access key of an earlier release's `uri` line. Every save writes the line again until
  // the store confirms that it holds a key, or the user clears the key.
  std::string legacy_line;
};

// AppOptions are what a test may change about construction: the clock every time reading goes
// through and the endpoints the jobs ask (so no test reaches beyond 127.0.0.1).
struct AppOptions {
  const Clock* clock = &system_clock();
  std::string directory_url = DIRECTORY_URL;
  std::string exit_trace_url = EXIT_TRACE_URL;
  std::string speed_test_url = SPEED_TEST_URL;
};

// ClientApp is the application record. A default-built record holds every default and starts
// nothing; ClientApp::create is the program's constructor.
struct ClientApp {
  std::string uri;
  std::string port = "1080";
  std::string store_url = STORE_URL;
  std::string directory_url = DIRECTORY_URL;
  std::string custom_dns1 = "1.1.1.1";
  std::string custom_dns2 = "1.0.0.1";
  std::string mtu = "1380";
  std::string keepalive = "20";
  std::string bypass;
  std::string status_text = READY_STATUS;
  RateHistory upload_history;
  RateHistory download_history;
  MonoTime last_sample_at{};
  uint64_t last_bytes_up = 0;
  uint64_t last_bytes_down = 0;
  double upload_rate = 0.0;
  double download_rate = 0.0;
  std::optional<std::string> server_id;
  ConnectionState connection;
  ServerList server_list{builtin_servers()};
  BusyFlag directory_busy;
  ResultMailbox selftest_result;
  BusyFlag selftest_busy;
  ResultMailbox speedtest_result;
  BusyFlag speedtest_busy;
  bool show_key = false;
  bool sysproxy = true;
  bool tun_mode = false;
  bool ipv6_shield = true;
  bool auto_reconnect = true;
  bool auto_connect = false;
  bool startup = false;
  bool tray = false;
  bool auto_connect_pending = false;
  bool status_is_error = false;
  Page page = Page::Connect;
  DnsPreset dns_preset = DnsPreset::Cloudflare;

  // A settings file that could not be read, nor moved aside, stays as it is: nothing is saved.
  bool settings_unwritable = false;

  // The secret store's worker (none in a default-built record) and what is known of the key.
  KeyStore key_store;
  KeyKeeping key_keeping;

  // Not settings: where time comes from (never null) and the endpoints of the exit-address
  // probe and the speed test.
  const Clock* clock = &system_clock();
  std::string exit_trace_url = EXIT_TRACE_URL;
  std::string speed_test_url = SPEED_TEST_URL;

  // create builds the record as the program starts: defaults, the secret store's worker, the
  // settings from disk (the stored key follows when the store answers), the first status text,
  // the directory download under way and the automatic connect marked pending.
  static ClientApp create(const AppOptions& options = {});
};

// set_status shows `text` in the status line, as an error or not.
void set_status(ClientApp& app, std::string text, bool is_error);

// [SECTION] State queries -----------------------------------------------------------------

inline bool is_disconnected(const ClientApp& app) { return std::holds_alternative<Disconnected>(app.connection); }
inline bool is_connecting(const ClientApp& app) { return std::holds_alternative<Connecting>(app.connection); }
inline bool is_disconnecting(const ClientApp& app) { return std::holds_alternative<Disconnecting>(app.connection); }
// connected_handle is the live connection, or null.
inline ConnectionHandle* connected_handle(ClientApp& app) {
  auto* c = std::get_if<Connected>(&app.connection);
  return c == nullptr ? nullptr : &c->handle;
}
inline const ConnectionHandle* connected_handle(const ClientApp& app) {
  auto* c = std::get_if<Connected>(&app.connection);
  return c == nullptr ? nullptr : &c->handle;
}

}  // namespace kovra::app
