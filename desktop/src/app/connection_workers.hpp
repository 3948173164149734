#pragma once
// The thread bodies behind connect and disconnect. No server is contacted while connecting:
// each local stream opens its own tunnel later.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/client_app.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/uri/access_key.hpp"

namespace kovra::app {

// ConnectJob is everything connect hands its worker.
struct ConnectJob {
  OneShotSender<ConnectOutcome> sender;
  AccessKey key;
  std::string label;
  std::optional<ConnectionHandle> previous;
  uint16_t port = 0;
  bool sysproxy = false;
  std::string exit_trace_url;
  const Clock* clock = &system_clock();
};

// connect_worker tears a previous connection down, binds the local proxy port (or any free one),
// starts the proxy thread, switches the desktop proxy when asked, starts the exit-address probe
// and sends one outcome. When nobody is left to receive it, the new connection is torn down
// again rather than left running.
void connect_worker(ConnectJob job);

// local_proxy_thread runs the local proxy on `listener` until `stop` is set, carrying every
// stream to the key's server; the key is wiped on the way out.
void local_proxy_thread(UniqueFd listener, AccessKey key, StopFlag stop, std::shared_ptr<TrafficCounters> counters);

// proxy_target_of is the tunnel server a key names, as the local proxy dials it.
ProxyTarget proxy_target_of(const AccessKey& key);

// exit_ip_probe asks the trace endpoint through the local proxy on `port` and leaves the exit
// address text in `exit_ip`. curl leaves the user's configuration file unread. When the trace
// cannot be read and `tunnel` is given, one tunnel to the trace's host is opened the way the proxy
// opens them: if that fails too, the tunnel's own error text is left instead of EXIT_IP_FALLBACK,
// so a server that is down does not pass for a working one.
void exit_ip_probe(ResultMailbox exit_ip, uint16_t port, std::string trace_url,
                   std::optional<ProxyTarget> tunnel = std::nullopt);

// tunnel_failure opens one tunnel through `tunnel` to the host and port of the https `url` and
// closes it again. It returns the failed opening's text (a remote error's own words), or nothing
// when the tunnel opened, the server refused only that destination, or the url names no host.
std::optional<std::string> tunnel_failure(const ProxyTarget& tunnel, std::string_view url);

// exit_address_text reads a trace document: "{ip} ({loc})", the bare ip, or EXIT_IP_FALLBACK.
std::string exit_address_text(std::string_view trace);

// disconnect_worker tears the connection down and sends the closing text.
void disconnect_worker(ConnectionHandle handle, OneShotSender<std::string> sender);

}  // namespace kovra::app
