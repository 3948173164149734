#pragma once
// Connection control on the main thread: connect, disconnect and teardown. The slow work runs in
// the workers (connection_workers.hpp); results come back through one-shot channels that the
// frame update polls.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/client_app.hpp"

namespace kovra::app {

// connect starts a connection (or a switch to another one) unless one is being made or ended;
// errors land in the status line.
void connect(ClientApp& app);

// disconnect ends a live connection in the background; in any other state it does nothing.
void disconnect(ClientApp& app);

// choose_server stores the selection (none: the key's own server), saves it, reconnects a live
// connection to it and shows the Connect page.
void choose_server(ClientApp& app, std::optional<std::string> server_id);

// teardown_connection switches the desktop proxy back when this connection set it, stops and
// joins the proxy thread, and returns the closing text.
std::string teardown_connection(ConnectionHandle handle);

// wait_for_connection_workers waits up to `limit` until no connect or disconnect worker runs;
// true when none does.
bool wait_for_connection_workers(std::chrono::milliseconds limit);

// parse_local_port reads the port setting: trimmed, one optional '+', decimal 0..65535; any
// failure gives 1080.
uint16_t parse_local_port(std::string_view text);

}  // namespace kovra::app
