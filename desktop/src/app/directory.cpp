#include "app/directory.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/busy_guard.hpp"
#include "app/child_process.hpp"
#include "app/settings.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/server/egress_policy.hpp"

namespace kovra::app {
namespace {

std::string field_or(std::string_view object, std::string_view key, std::string_view fallback) {
  std::optional<std::string_view> value = json_string_field(object, key);
  return std::string(value ? *value : fallback);
}

}  // namespace

std::optional<std::string_view> json_string_field(std::string_view object, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted += '"';
  quoted += key;
  quoted += '"';
  size_t at = object.find(quoted);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  size_t colon = object.find(':', at + quoted.size());
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  // Only the front matters here: trimming the back as well never reaches past a closing quote.
  std::string_view rest = trim_white_space(object.substr(colon + 1));
  if (rest.empty() || rest.front() != '"') {
    return std::nullopt;
  }
  rest.remove_prefix(1);
  size_t close = rest.find('"');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return rest.substr(0, close);
}

std::vector<ServerEntry> parse_directory(std::string_view document) {
  std::vector<ServerEntry> entries;
  size_t pos = document.find("\"servers\"");
  if (pos == std::string_view::npos) {
    return entries;
  }
  while (entries.size() < MAX_DIRECTORY_ENTRIES) {
    size_t open = document.find('{', pos);
    if (open == std::string_view::npos) {
      break;
    }
    // An inner '}' ends the object: the directory's objects are flat, and the scan is no parser.
    size_t close = document.find('}', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    std::string_view object = document.substr(open + 1, close - open - 1);
    pos = close + 1;

    std::optional<std::string_view> id = json_string_field(object, "id");
    std::optional<std::string_view> country = json_string_field(object, "country");
    if (!id || id->empty() || !country || country->empty()) {
      continue;
    }
    ServerEntry e;
    e.id = std::string(*id);
    e.code = field_or(object, "code", UNKNOWN_COUNTRY_CODE);
    e.country = std::string(*country);
    e.city = field_or(object, "city", "");
    e.host = field_or(object, "host", "");
    e.pub = field_or(object, "pub", "");
    std::optional<std::string_view> status = json_string_field(object, "status");
    e.online = status && *status == "online" && !e.host.empty() && e.pub.size() == 64;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::string> download_directory(std::string_view url) {
  if (!is_valid_https_url(url)) {
    return std::nullopt;
  }
  auto run = run_and_collect({"curl", "-q", "-fsSL", "--max-time", "6", "--proto", "=https", "--proto-redir", "=https",
                              "--", std::string(trim_white_space(url))},
                             StderrMode::Discard);
  if (!run || !run.value().exit.success() || !is_valid_utf8(run.value().out)) {
    return std::nullopt;
  }
  return std::move(run.value().out);
}

std::optional<uint32_t> ping_host(std::string_view host, const AddressFilter& may_ping,
                                  std::chrono::milliseconds limit) {
  std::optional<std::vector<SocketAddress>> resolved = resolve_host_port(host);
  if (!resolved) {
    return std::nullopt;
  }
  for (const SocketAddress& address : *resolved) {
    std::optional<IpAddress> ip = IpAddress::from_sockaddr(address.get(), address.len);
    if (!ip || !may_ping(*ip)) {
      continue;
    }
    // Only the first acceptable address is tried: the ping measures the server, not the resolver.
    auto started = std::chrono::steady_clock::now();
    if (!connect_with_timeout(address, limit)) {
      return std::nullopt;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return static_cast<uint32_t>(std::min<int64_t>(took.count(), MAX_PING_MS));
  }
  return std::nullopt;
}

bool refresh_directory(std::string_view url, ServerList& list, const AddressFilter& may_ping) {
  std::optional<std::string> document = download_directory(url);
  if (!document) {
    return false;
  }
  std::vector<ServerEntry> entries = parse_directory(*document);
  if (entries.empty()) {
    return false;
  }
  // The pings run before the lock is taken, one after another, so the pages keep showing the
  // old list until the new one is whole.
  for (ServerEntry& e : entries) {
    if (e.online) {
      e.ping_ms = ping_host(e.host, may_ping);
    }
  }
  list.replace(std::move(entries));
  return true;
}

void start_directory_refresh(ClientApp& app) {
  if (!app.directory_busy.try_start()) {
    return;
  }
  spawn_detached([url = app.directory_url, list = app.server_list, busy = app.directory_busy]() mutable {
    directory_worker(std::move(url), std::move(list), std::move(busy));
  });
}

void directory_worker(std::string url, ServerList list, BusyFlag busy) {
  BusyGuard guard(busy);
  refresh_directory(url, list, [](const IpAddress& ip) { return is_global_address(ip); });
}

}  // namespace kovra::app
