#include "app/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "app/connection.hpp"
#include "app/paste_rule.hpp"
#include "app/secret_store.hpp"
#include "app/status_texts.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/transport/base/unique_fd.hpp"

namespace kovra::app {
namespace {

// No settings file written here comes near this; a bigger one is not ours.
constexpr size_t MAX_SETTINGS_FILE_LEN = 256 * 1024;

enum class FileRead { Text, Missing, Unreadable };

// read_settings_text reads the whole file when it is a regular file of at most
// MAX_SETTINGS_FILE_LEN bytes of UTF-8. Opening never waits (a FIFO in the file's place has no
// writer), and nothing but a regular file is read.
FileRead read_settings_text(const std::filesystem::path& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > MAX_SETTINGS_FILE_LEN) {
    return FileRead::Unreadable;
  }
  // Room for one byte more than the largest file taken, so one that grew past it while it was
  // read is noticed. Sized once: the text may hold an older release's key, and a buffer that
  // grew would leave unwiped copies of it behind.
  text.assign(MAX_SETTINGS_FILE_LEN + 1, '\0');
  size_t len = 0;
  while (len < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + len, text.size() - len);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      wipe_string(text);
      return FileRead::Unreadable;
    }
    if (got == 0) {
      break;
    }
    len += static_cast<size_t>(got);
  }
  if (len > MAX_SETTINGS_FILE_LEN) {
    wipe_string(text);
    return FileRead::Unreadable;
  }
  // Shrinking keeps the buffer; the tail is zeros already.
  text.resize(len);
  if (!is_valid_utf8(text)) {
    wipe_string(text);
    return FileRead::Unreadable;
  }
  return FileRead::Text;
}

// rename_unless_taken moves `from` to `to` only when nothing is at `to` yet.
bool rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // A file system that cannot refuse to replace: look first.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
    return false;
  }
  std::filesystem::rename(from, to, ec);
  return !ec;
}

// keep_unreadable_aside moves a settings file that cannot be read out of the way, under the first
// free name that says so, so the first save cannot replace the user's settings with defaults and
// no file kept aside before is replaced. When it cannot be moved, nothing is saved over it.
void keep_unreadable_aside(ClientApp& app, const std::filesystem::path& path) {
  for (int copy = 1; copy <= MAX_UNREADABLE_COPIES; ++copy) {
    std::filesystem::path aside = path;
    aside += UNREADABLE_SETTINGS_SUFFIX;
    if (copy > 1) {
      aside += "." + std::to_string(copy);
    }
    if (rename_unless_taken(path, aside)) {
      set_status(app, settings_kept_aside_status(aside.filename().string()), true);
      return;
    }
  }
  app.settings_unwritable = true;
  set_status(app, SETTINGS_LEFT_UNREADABLE_STATUS, true);
}

// clean removes every CR and LF, then trims white space.
std::string clean(std::string_view text) {
  std::string without;
  without.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      without.push_back(c);
    }
  }
  return std::string(trim_white_space(without));
}

// clean_secret is clean for the key text: sized once, and the scratch copy is wiped.
std::string clean_secret(std::string_view text) {
  std::string without(text.size(), '\0');
  size_t n = 0;
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      without[n++] = c;
    }
  }
  std::string_view trimmed = trim_white_space(std::string_view(without.data(), n));
  std::string out(trimmed);
  wipe_string(without);
  return out;
}

// How one key's value is read from the file and written back.
enum class Rule : uint8_t {
  Text,          // taken when not empty
  AnyText,       // taken as it is, also when empty
  StoreLink,     // taken when it is a valid https link; written as the built-in link otherwise
  Selection,     // the selected server: taken when not empty, written "" for none
  OnUnlessZero,  // a switch that only "0" turns off
  OnlyOne,       // a switch that only "1" turns on
  Preset,        // the DNS preset's word
};

struct SettingKey {
  std::string_view name;
  Rule rule;
  std::string ClientApp::*text = nullptr;  // the Text, AnyText and StoreLink rules' field
  bool ClientApp::*flag = nullptr;         // the switches' field
};

// Every key the file holds, in the order a save writes them.
constexpr SettingKey SETTING_KEYS[] = {
    {"port", Rule::Text, &ClientApp::port},
    {"store_url", Rule::StoreLink, &ClientApp::store_url},
    {"server_id", Rule::Selection},
    {"sysproxy", Rule::OnUnlessZero, nullptr, &ClientApp::sysproxy},
    {"tun_mode", Rule::OnlyOne, nullptr, &ClientApp::tun_mode},
    {"dns_preset", Rule::Preset},
    {"custom_dns1", Rule::Text, &ClientApp::custom_dns1},
    {"custom_dns2", Rule::Text, &ClientApp::custom_dns2},
    {"mtu", Rule::Text, &ClientApp::mtu},
    {"keepalive", Rule::Text, &ClientApp::keepalive},
    {"bypass", Rule::AnyText, &ClientApp::bypass},
    {"ipv6_shield", Rule::OnUnlessZero, nullptr, &ClientApp::ipv6_shield},
    {"auto_reconnect", Rule::OnUnlessZero, nullptr, &ClientApp::auto_reconnect},
    {"auto_connect", Rule::OnlyOne, nullptr, &ClientApp::auto_connect},
    {"startup", Rule::OnlyOne, nullptr, &ClientApp::startup},
    {"tray", Rule::OnUnlessZero, nullptr, &ClientApp::tray},
};

// The key of files from earlier releases that held the access key; it is read, never written.
constexpr std::string_view LEGACY_KEY_LINE = "uri";

void load_value(ClientApp& app, const SettingKey& key, std::string_view value) {
  switch (key.rule) {
    case Rule::Text:
      if (!value.empty()) {
        (app.*key.text).assign(value);
      }
      return;
    case Rule::AnyText:
      (app.*key.text).assign(value);
      return;
    case Rule::StoreLink:
      if (is_valid_https_url(value)) {
        (app.*key.text).assign(value);
      }
      return;
    case Rule::Selection:
      if (!value.empty()) {
        app.server_id.emplace(value);
      }
      return;
    case Rule::OnUnlessZero:
      app.*key.flag = value != "0";
      return;
    case Rule::OnlyOne:
      app.*key.flag = value == "1";
      return;
    case Rule::Preset:
      app.dns_preset = parse_dns_preset(value);
      return;
  }
}

std::string saved_value(const ClientApp& app, const SettingKey& key) {
  switch (key.rule) {
    case Rule::Text:
    case Rule::AnyText:
      return clean(app.*key.text);
    case Rule::StoreLink: {
      std::string link = clean(app.*key.text);
      return is_valid_https_url(link) ? link : std::string(STORE_URL);
    }
    case Rule::Selection:
      return app.server_id ? clean(*app.server_id) : std::string();
    case Rule::OnUnlessZero:
    case Rule::OnlyOne:
      return app.*key.flag ? "1" : "0";
    case Rule::Preset:
      return dns_preset_name(app.dns_preset);
  }
  return std::string();
}

void apply_line(ClientApp& app, std::string_view key, std::string_view value, bool& uri_taken) {
  if (key == LEGACY_KEY_LINE) {
    // The first non-empty line wins; later ones never replace it.
    if (!value.empty() && !uri_taken) {
      wipe_string(app.uri);
      app.uri.assign(value);
      wipe_string(app.key_keeping.legacy_line);
      app.key_keeping.legacy_line.assign(value);
      uri_taken = true;
    }
    return;
  }
  for (const SettingKey& setting : SETTING_KEYS) {
    if (setting.name == key) {
      load_value(app, setting, value);
      return;
    }
  }
}

void parse_settings_text(ClientApp& app, std::string_view text) {
  bool uri_taken = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    apply_line(app, trim_white_space(line.substr(0, eq)), trim_white_space(line.substr(eq + 1)), uri_taken);
  }
}

std::string format_settings(const ClientApp& app) {
  std::string out;
  for (const SettingKey& setting : SETTING_KEYS) {
    out += setting.name;
    out += '=';
    out += saved_value(app, setting);
    out += '\n';
  }
  return out;
}

Status<IoError> write_all_file(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Err{IoError::from_errno(errno)};
    }
    if (n == 0) {
      return Err{IoError::write_zero()};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OK;
}

IoError from_error_code(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// write_settings_file writes the file through a fresh temporary file, an earlier release's key
// line first while it has to stay.
Status<IoError> write_settings_file(ClientApp& app) {
  std::optional<std::filesystem::path> path = settings_path();
  if (!path) {
    return OK;
  }
  if (app.settings_unwritable) {
    return Err{IoError::from_errno(EEXIST)};
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);

  std::filesystem::path tmp = *path;
  tmp.replace_extension("ini.tmp");
  // A file left in the temporary file's place is never trusted: whatever its mode, and wherever
  // a link there points, a new file of our own takes its place.
  (void)::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Err{IoError::from_errno(errno)};
  }
  // The creation mode passes through the umask; the file holds the user's settings only.
  (void)::fchmod(fd.get(), 0600);
  Status<IoError> written = OK;
  const std::string& legacy = app.key_keeping.legacy_line;
  if (!legacy.empty()) {
    // Written piece by piece, so no joined copy of the key is left to wipe.
    written = write_all_file(fd.get(), std::string(LEGACY_KEY_LINE) + "=");
    if (written) {
      written = write_all_file(fd.get(), legacy);
    }
    if (written) {
      written = write_all_file(fd.get(), "\n");
    }
  }
  if (written) {
    written = write_all_file(fd.get(), format_settings(app));
  }
  // Only a file whose bytes are on the disk may replace the good one.
  if (written && ::fsync(fd.get()) != 0) {
    written = Err{IoError::from_errno(errno)};
  }
  if (::close(fd.release()) != 0 && written) {
    written = Err{IoError::from_errno(errno)};
  }
  if (!written) {
    return Err{written.error()};
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    ec.clear();
    std::filesystem::rename(tmp, *path, ec);
    if (ec) {
      return Err{from_error_code(ec)};
    }
  }
  return OK;
}

// forward_key hands the cleaned key to the store's worker; the cleaned copy is wiped here.
void forward_key(ClientApp& app) {
  std::string key = clean_secret(app.uri);
  app.key_store.request_save(key);
  wipe_string(key);
}

// A status line still showing what start-up said may be replaced by the store's answer.
bool shows_startup_status(const ClientApp& app) {
  return app.status_text == READY_STATUS || app.status_text == key_loaded_status(KeySource::SettingsFile) ||
         app.status_text == STORE_NOT_ANSWERING_STATUS || app.status_text == KEY_KEPT_IN_FILE_STATUS;
}

void take_lookup_answer(ClientApp& app, StoredKeyLookup& found) {
  KeyKeeping& keeping = app.key_keeping;
  switch (found.kind) {
    case StoredKeyLookup::Kind::Found:
      if (keeping.user_changed) {
        return;
      }
      wipe_string(app.uri);
      app.uri = std::move(found.key);
      keeping.settled = true;
      if (shows_startup_status(app)) {
        set_status(app, key_loaded_status(KeySource::SecretStore), false);
      }
      if (!keeping.legacy_line.empty()) {
        // The stored key wins over an earlier release's line, which therefore goes.
        wipe_string(keeping.legacy_line);
        (void)write_settings_file(app);
      }
      return;
    case StoredKeyLookup::Kind::Missing:
      keeping.settled = true;
      return;
    case StoredKeyLookup::Kind::Failed:
      // The key the store may hold is unknown: until the user changes the key, saves leave it.
      if (!keeping.legacy_line.empty() && shows_startup_status(app)) {
        set_status(app, KEY_KEPT_IN_FILE_STATUS, true);
      }
      return;
  }
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".config" / "Kovra" / "config.ini";
}

bool is_valid_https_url(std::string_view text) {
  std::string_view url = trim_white_space(text);
  if (url.size() < 12 || url.size() > 2048 || url.substr(0, 8) != "https://") {
    return false;
  }
  for (char c : url) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("#%&+,-./:=?@[]_~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void load_settings(ClientApp& app) {
  std::optional<std::filesystem::path> path = settings_path();
  if (!path) {
    return;
  }
  std::string text;
  switch (read_settings_text(*path, text)) {
    case FileRead::Text:
      parse_settings_text(app, text);
      wipe_string(text);
      break;
    case FileRead::Missing:
      break;
    case FileRead::Unreadable:
      keep_unreadable_aside(app, *path);
      break;
  }
  if (app.key_store.available()) {
    app.key_store.request_lookup();
    app.key_keeping.lookup_pending = true;
  }
}

Status<IoError> save_settings(ClientApp& app) {
  if (!settings_path()) {
    return OK;
  }
  KeyKeeping& keeping = app.key_keeping;
  if (keeping.settled) {
    forward_key(app);
  } else if (app.key_store.available()) {
    keeping.save_deferred = true;
  }
  return write_settings_file(app);
}

void poll_key_store(ClientApp& app) {
  KeyKeeping& keeping = app.key_keeping;
  if (std::optional<StoredKeyLookup> found = app.key_store.take_lookup()) {
    keeping.lookup_pending = false;
    keeping.stall_reported = false;
    take_lookup_answer(app, *found);
    wipe_string(found->key);
    if (keeping.settled && keeping.save_deferred) {
      keeping.save_deferred = false;
      forward_key(app);
    }
  }
  if (std::optional<KeySaved> saved = app.key_store.take_saved()) {
    keeping.stall_reported = false;
    if (saved->ok && !saved->cleared && !keeping.legacy_line.empty()) {
      // The store holds the key now: only here may the earlier release's line leave the file.
      wipe_string(keeping.legacy_line);
      (void)write_settings_file(app);
    } else if (!saved->ok && !keeping.legacy_line.empty()) {
      set_status(app, KEY_KEPT_IN_FILE_STATUS, true);
    }
  }
  if (!keeping.stall_reported && app.key_store.waiting_for() >= STORE_ANSWER_LIMIT) {
    keeping.stall_reported = true;
    set_status(app, keeping.legacy_line.empty() ? STORE_NOT_ANSWERING_STATUS : KEY_KEPT_IN_FILE_STATUS, true);
  }
}

bool awaiting_stored_key(const ClientApp& app) {
  return app.key_keeping.lookup_pending && !app.key_keeping.stall_reported;
}

void finish_key_store(ClientApp& app, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // An answer taken here may ask for more (a deferred save), so this ends only once the store
    // was idle before its answers were taken and still is after.
    const bool was_idle = app.key_store.idle();
    poll_key_store(app);
    if (was_idle && app.key_store.idle()) {
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      return;
    }
    (void)app.key_store.wait_idle(left);
  }
}

void key_edited(ClientApp& app) {
  KeyKeeping& keeping = app.key_keeping;
  keeping.user_changed = true;
  keeping.settled = true;
  if (trim_white_space(app.uri).empty()) {
    // The user cleared the key: no copy of it is kept anywhere, the old file's line included.
    wipe_string(keeping.legacy_line);
  }
  (void)save_settings(app);
}

void paste_key(ClientApp& app, std::optional<std::string> clipboard) {
  if (!clipboard.has_value()) {
    set_status(app, CLIPBOARD_UNREADABLE_STATUS, true);
    return;
  }
  std::string key = pasted_key(*clipboard);
  wipe_string(*clipboard);
  wipe_string(app.uri);
  app.uri = std::move(key);
  key_edited(app);
  set_status(app, KEY_PASTED_STATUS, false);
}

void wipe_saved_key(ClientApp& app) {
  disconnect(app);
  wipe_string(app.uri);
  app.server_id.reset();
  key_edited(app);
  // The error flag stays as it was; the disconnect's own text replaces this one when it comes.
  app.status_text = KEY_WIPED_STATUS;
}

void select_dns_preset(ClientApp& app, DnsPreset preset) {
  app.dns_preset = preset;
  (void)save_settings(app);
}

}  // namespace kovra::app
