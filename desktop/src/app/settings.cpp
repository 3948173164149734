#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/settings.hpp"

#include "app/connection.hpp"
#include "app/paste_rule.hpp"
#include "app/secret_store.hpp"
#include "app/status_texts.hpp"
#include "kovra/text.hpp"
#include "kovra/secret.hpp"
#include "kovra/unique_fd.hpp"

namespace kovra::app {
namespace {


// read_settings_text reads the whole file. The text may hold a key from an older release, so
// it grows without leaving unwiped copies behind.
Result<std::string, IoError> read_settings_text(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Err{IoError::from_errno(errno)};
  }
  struct stat st {};
  size_t capacity = 4096;
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  std::string text(capacity, '\0');
  size_t len = 0;
  for (;;) {
    if (len == text.size()) {
      std::string bigger(text.size() * 2, '\0');
      bigger.replace(0, len, text, 0, len);
      wipe_string(text);
      text.swap(bigger);
    }
    ssize_t got = ::read(fd.get(), text.data() + len, text.size() - len);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      IoError e = IoError::from_errno(errno);
      wipe_string(text);
      return Err{std::move(e)};
    }
    if (got == 0) {
      break;
    }
    len += static_cast<size_t>(got);
  }
  // Shrinking keeps the buffer; the tail is zeros already.
  text.resize(len);
  return text;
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

void apply_line(ClientApp& app, std::string_view key, std::string_view value, bool& uri_taken) {
  auto take_if_not_empty = [&](std::string& field) {
    if (!value.empty()) {
      field.assign(value);
    }
  };
  if (key == "uri") {
    if (!value.empty() && !uri_taken) {
      wipe_string(app.uri);
      app.uri.assign(value);
      uri_taken = true;
    }
  } else if (key == "port") {
    take_if_not_empty(app.port);
  } else if (key == "custom_dns1") {
    take_if_not_empty(app.custom_dns1);
  } else if (key == "custom_dns2") {
    take_if_not_empty(app.custom_dns2);
  } else if (key == "mtu") {
    take_if_not_empty(app.mtu);
  } else if (key == "keepalive") {
    take_if_not_empty(app.keepalive);
  } else if (key == "bypass") {
    app.bypass.assign(value);
  } else if (key == "store_url") {
    if (is_valid_https_url(value)) {
      app.store_url.assign(value);
    }
  } else if (key == "server_id") {
    if (!value.empty()) {
      app.server_id.emplace(value);
    }
  } else if (key == "sysproxy") {
    app.sysproxy = value != "0";
  } else if (key == "ipv6_shield") {
    app.ipv6_shield = value != "0";
  } else if (key == "auto_reconnect") {
    app.auto_reconnect = value != "0";
  } else if (key == "tray") {
    app.tray = value != "0";
  } else if (key == "tun_mode") {
    app.tun_mode = value == "1";
  } else if (key == "auto_connect") {
    app.auto_connect = value == "1";
  } else if (key == "startup") {
    app.startup = value == "1";
  } else if (key == "dns_preset") {
    app.dns_preset = parse_dns_preset(value);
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

const char* flag(bool on) { return on ? "1" : "0"; }

std::string format_settings(const ClientApp& app) {
  std::string store_url = clean(app.store_url);
  if (!is_valid_https_url(store_url)) {
    store_url = STORE_URL;
  }
  std::string out;
  auto line = [&](const char* key, std::string_view value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  line("port", clean(app.port));
  line("store_url", store_url);
  line("server_id", app.server_id ? clean(*app.server_id) : std::string());
  line("sysproxy", flag(app.sysproxy));
  line("tun_mode", flag(app.tun_mode));
  line("dns_preset", dns_preset_name(app.dns_preset));
  line("custom_dns1", clean(app.custom_dns1));
  line("custom_dns2", clean(app.custom_dns2));
  line("mtu", clean(app.mtu));
  line("keepalive", clean(app.keepalive));
  line("bypass", clean(app.bypass));
  line("ipv6_shield", flag(app.ipv6_shield));
  line("auto_reconnect", flag(app.auto_reconnect));
  line("auto_connect", flag(app.auto_connect));
  line("startup", flag(app.startup));
  line("tray", flag(app.tray));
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
  auto text = read_settings_text(*path);
  if (text) {
    if (is_valid_utf8(*text)) {
      parse_settings_text(app, *text);
    }
    wipe_string(*text);
  }
  if (std::optional<std::string> stored = load_stored_key()) {
    wipe_string(app.uri);
    app.uri = std::move(*stored);
  }
}

Status<IoError> save_settings(ClientApp& app) {
  std::optional<std::filesystem::path> path = settings_path();
  if (!path) {
    return OK;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);

  std::string key = clean_secret(app.uri);
  (void)store_key(key);
  wipe_string(key);

  std::string text = format_settings(app);
  std::filesystem::path tmp = *path;
  tmp.replace_extension("ini.tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Err{IoError::from_errno(errno)};
  }
  auto written = write_all_file(fd.get(), text);
  fd.reset();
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

void key_edited(ClientApp& app) { (void)save_settings(app); }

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
