#pragma once
// The server directory: the job that refreshes the server list, and its pieces (the download,
// the plain text scan that picks the server objects out of the document, and the connect-time
// ping of each usable server), so each can be exercised on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_app.hpp"
#include "kovra/tunnel/server/ip_address.hpp"

namespace kovra::app {

inline constexpr size_t MAX_DIRECTORY_ENTRIES = 32;
inline constexpr std::chrono::milliseconds PING_LIMIT{1500};
inline constexpr uint32_t MAX_PING_MS = 9999;
inline constexpr std::string_view UNKNOWN_COUNTRY_CODE = "XX";

// json_string_field finds `"key"` in an object's text, then the first ':' after it, and returns
// the text between the next pair of double quotes (no escapes are understood, so a value ends at
// the first quote, escaped or not). It returns nothing when the key, the colon, the opening quote
// after optional white space, or the closing quote is missing. The view points into `object`.
std::optional<std::string_view> json_string_field(std::string_view object, std::string_view key);

// start_directory_refresh starts a directory download of the record's directory_url into its
// server_list unless one is running.
void start_directory_refresh(ClientApp& app);

// directory_worker downloads the directory at `url` and replaces `list` when it read at least
// one server; otherwise the list stays as it was. It clears `busy` when it ends.
void directory_worker(std::string url, ServerList list, BusyFlag busy);

// parse_directory picks the server objects out of a directory document: each '{' after the
// first "servers" up to the next '}' is one flat object. Objects without an id or a country are
// skipped; at most MAX_DIRECTORY_ENTRIES are kept. Every entry comes back unpinged.
std::vector<ServerEntry> parse_directory(std::string_view document);

// download_directory runs curl for an https `url` and returns its output when curl exited with
// status 0 and the output is UTF-8; anything else gives nothing. curl never reads the user's
// configuration file, which could turn off the certificate checks that keep the servers' public
// keys genuine.
std::optional<std::string> download_directory(std::string_view url);

// AddressFilter says whether a resolved address may be pinged.
using AddressFilter = std::function<bool(const IpAddress&)>;

// ping_host resolves a "host:port" (or "[v6]:port") text, takes the first resolved address that
// `may_ping` accepts and times a TCP connect to it, closing the connection at once. It returns the
// whole milliseconds taken, at most MAX_PING_MS, or nothing when the text does not resolve, no
// address is accepted or the connect fails or takes longer than `limit`.
std::optional<uint32_t> ping_host(std::string_view host, const AddressFilter& may_ping,
                                  std::chrono::milliseconds limit = PING_LIMIT);

// refresh_directory is the directory job without its busy flag: it downloads `url`, pings every
// online entry in order (only addresses `may_ping` accepts) and replaces `list` when at least one
// server was read. It returns whether the list was replaced; otherwise the list is untouched.
bool refresh_directory(std::string_view url, ServerList& list, const AddressFilter& may_ping);

}  // namespace kovra::app
