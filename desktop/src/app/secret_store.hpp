#pragma once
// The access key's home: one item of this application in the desktop's Secret Service, reached
// over the session bus. The calls themselves block (a keyring may be waiting for its password,
// a bus activation may hang), so the program makes them on one background worker, KeyStore,
// and the window never waits for one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::app {

// StoredKeyLookup is what the store said about the key item.
struct StoredKeyLookup {
  enum class Kind : uint8_t {
    Found,    // `key` holds the item's text
    Missing,  // the store answered: there is no item
    Failed,   // the store could not be asked, or gave an error
  };
  Kind kind = Kind::Failed;
  std::string key;
};

// session_bus_available says whether there is a session bus to talk to without starting one: an
// address in DBUS_SESSION_BUS_ADDRESS (other than the one keep_session_bus_unlaunched sets), or
// the bus socket in XDG_RUNTIME_DIR. Without one, a store call would have GLib start a bus and a
// keyring daemon through the X display, and both would outlive the program.
bool session_bus_available();

// keep_session_bus_unlaunched runs once at start-up, before any library looks for the bus. When
// there is none, it points DBUS_SESSION_BUS_ADDRESS at an address nothing listens on, so neither
// this process's libraries (the window toolkit asks the bus for input methods and the screen
// saver) nor the programs it starts launch a bus of their own that would outlive the program.
void keep_session_bus_unlaunched();

// lookup_stored_key asks the store for the item; it blocks until the store answers.
StoredKeyLookup lookup_stored_key();

// load_stored_key is the item's text, or nothing when there is no item or no store.
std::optional<std::string> load_stored_key();

// store_key keeps `key` as the application's item, replacing any earlier one; an empty key
// removes the item. It blocks until the store answers and returns whether it took the change.
bool store_key(std::string_view key);

// KeySaved is the outcome of the latest save the worker finished.
struct KeySaved {
  bool ok = false;
  bool cleared = false;  // the save removed the item (the key was empty)
};

// KeyStore is the shared handle of the store's background worker. Requests return at once; the
// answers are taken later, on the main thread. Saves are coalesced: a save requested while an
// earlier one waits replaces it, so the latest key text wins. A default-built KeyStore has no
// worker: nothing is asked and nothing is ever answered.
class KeyStore {
 public:
  KeyStore() = default;

  // start begins the worker when session_bus_available; otherwise the store stays unavailable.
  static KeyStore start();

  bool available() const { return state_ != nullptr; }

  // request_lookup asks for the key item; the answer comes through take_lookup.
  void request_lookup();

  // request_save asks for `key` to be kept (an empty key removes the item); the worker's copy of
  // the text is wiped once it has been handed on.
  void request_save(std::string_view key);

  // take_lookup and take_saved return an answer that arrived since they were last called.
  std::optional<StoredKeyLookup> take_lookup();
  std::optional<KeySaved> take_saved();

  // waiting_for is how long the store has been asked without answering; zero when it is idle.
  std::chrono::milliseconds waiting_for() const;

  // idle says that every request has been answered.
  bool idle() const;

  // wait_idle waits up to `limit` for idle; true when it is.
  bool wait_idle(std::chrono::milliseconds limit) const;

  struct State;  // shared by the handles and the worker

 private:
  // Owner tells the worker to finish what it was given and end once the last handle is gone.
  struct Owner;
  std::shared_ptr<State> state_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace kovra::app
