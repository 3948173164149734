#include "app/secret_store.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/thread.hpp"

namespace kovra::app {
namespace {

constexpr const char* ITEM_ATTRIBUTE = "item";
constexpr const char* ITEM_NAME = "access-key";

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.kovra.Client";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = ITEM_ATTRIBUTE;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// What DBUS_SESSION_BUS_ADDRESS holds when there is no bus: no socket can be there, so every
// connection attempt fails at once and none launches a bus.
constexpr const char* NO_BUS_ADDRESS = "unix:path=/dev/null";

// The worker may outlive the record that started it (a call can hang for good), so its times
// come from the system's monotonic clock rather than the record's.
using WorkerClock = std::chrono::steady_clock;

}  // namespace

struct KeyStore::State {
  std::mutex mutex;
  std::condition_variable wake;                       // the worker waits here for work
  std::condition_variable answered;                   // wait_idle waits here
  bool lookup_wanted = false;                         // Guarded by mutex.
  std::optional<std::string> save_wanted;             // Guarded by mutex.
  bool calling = false;                               // Guarded by mutex.
  bool closing = false;                               // Guarded by mutex.
  std::optional<WorkerClock::time_point> busy_since;  // Guarded by mutex.
  std::optional<StoredKeyLookup> lookup_answer;       // Guarded by mutex.
  std::optional<KeySaved> saved_answer;               // Guarded by mutex.

  bool outstanding() const { return lookup_wanted || save_wanted.has_value() || calling; }

  // asked notes a request; the wait is counted from the first one the store had not yet taken.
  void asked() {
    if (!busy_since) {
      busy_since = WorkerClock::now();
    }
    wake.notify_one();
  }

  // done ends a call: the wait for what is still asked starts again now.
  void done() {
    calling = false;
    busy_since = outstanding() ? std::optional(WorkerClock::now()) : std::nullopt;
    answered.notify_all();
  }
};

struct KeyStore::Owner {
  explicit Owner(std::shared_ptr<State> s) : state(std::move(s)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    std::lock_guard lock(state->mutex);
    state->closing = true;
    state->wake.notify_one();
  }
  std::shared_ptr<State> state;
};

namespace {

// run_worker makes the store calls one at a time, the lookup before a save, until its owner is
// gone and nothing is left to do.
void run_worker(const std::shared_ptr<KeyStore::State>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&] { return s->lookup_wanted || s->save_wanted.has_value() || s->closing; });
    if (s->lookup_wanted) {
      s->lookup_wanted = false;
      s->calling = true;
      lock.unlock();
      StoredKeyLookup found = lookup_stored_key();
      lock.lock();
      if (s->lookup_answer) {
        wipe_string(s->lookup_answer->key);
      }
      s->lookup_answer = std::move(found);
      s->done();
      continue;
    }
    if (s->save_wanted) {
      std::string key = std::move(*s->save_wanted);
      wipe_string(*s->save_wanted);
      s->save_wanted.reset();
      s->calling = true;
      lock.unlock();
      const bool ok = store_key(key);
      const bool cleared = key.empty();
      wipe_string(key);
      lock.lock();
      s->saved_answer = KeySaved{ok, cleared};
      s->done();
      continue;
    }
    return;
  }
}

}  // namespace

bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    return std::string_view(address) != NO_BUS_ADDRESS;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    return false;
  }
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void keep_session_bus_unlaunched() {
  if (!session_bus_available()) {
    setenv("DBUS_SESSION_BUS_ADDRESS", NO_BUS_ADDRESS, 1);
  }
}

StoredKeyLookup lookup_stored_key() {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, ITEM_ATTRIBUTE, ITEM_NAME, nullptr);
  StoredKeyLookup found;
  if (error != nullptr) {
    g_error_free(error);
    found.kind = StoredKeyLookup::Kind::Failed;
  } else if (text == nullptr) {
    found.kind = StoredKeyLookup::Kind::Missing;
  } else {
    found.kind = StoredKeyLookup::Kind::Found;
    found.key = text;
  }
  if (text != nullptr) {
    // secret_password_free wipes the library's copy before it frees it.
    secret_password_free(text);
  }
  return found;
}

std::optional<std::string> load_stored_key() {
  StoredKeyLookup found = lookup_stored_key();
  if (found.kind != StoredKeyLookup::Kind::Found) {
    return std::nullopt;
  }
  return std::move(found.key);
}

bool store_key(std::string_view key) {
  GError* error = nullptr;
  bool ok;
  if (key.empty()) {
    secret_password_clear_sync(key_schema(), nullptr, &error, ITEM_ATTRIBUTE, ITEM_NAME, nullptr);
    ok = error == nullptr;
  } else {
    // libsecret wants a terminated string; this copy is wiped as soon as the store has it.
    std::string terminated(key);
    ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kovra access key", terminated.c_str(),
                                    nullptr, &error, ITEM_ATTRIBUTE, ITEM_NAME, nullptr) != FALSE;
    wipe_string(terminated);
  }
  if (error != nullptr) {
    g_error_free(error);
    ok = false;
  }
  return ok;
}

KeyStore KeyStore::start() {
  KeyStore store;
  if (!session_bus_available()) {
    return store;
  }
  store.state_ = std::make_shared<State>();
  store.owner_ = std::make_shared<Owner>(store.state_);
  spawn_detached([state = store.state_] { run_worker(state); });
  return store;
}

void KeyStore::request_lookup() {
  if (!state_) {
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->lookup_wanted = true;
  state_->asked();
}

void KeyStore::request_save(std::string_view key) {
  if (!state_) {
    return;
  }
  std::lock_guard lock(state_->mutex);
  if (state_->save_wanted) {
    wipe_string(*state_->save_wanted);
  }
  state_->save_wanted.emplace(key);
  state_->asked();
}

std::optional<StoredKeyLookup> KeyStore::take_lookup() {
  if (!state_) {
    return std::nullopt;
  }
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->lookup_answer, std::nullopt);
}

std::optional<KeySaved> KeyStore::take_saved() {
  if (!state_) {
    return std::nullopt;
  }
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->saved_answer, std::nullopt);
}

std::chrono::milliseconds KeyStore::waiting_for() const {
  if (!state_) {
    return std::chrono::milliseconds(0);
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->busy_since) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(WorkerClock::now() - *state_->busy_since);
}

bool KeyStore::idle() const {
  if (!state_) {
    return true;
  }
  std::lock_guard lock(state_->mutex);
  return !state_->outstanding();
}

bool KeyStore::wait_idle(std::chrono::milliseconds limit) const {
  if (!state_) {
    return true;
  }
  std::unique_lock lock(state_->mutex);
  return state_->answered.wait_for(lock, limit, [&] { return !state_->outstanding(); });
}

}  // namespace kovra::app
