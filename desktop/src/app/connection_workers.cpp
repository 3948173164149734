// The connect, proxy, exit-address and disconnect thread bodies.

#include "app/connection_workers.hpp"

#include <utility>

#include "app/connection.hpp"
#include "app/status_texts.hpp"
#include "app/system_proxy.hpp"

#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"

namespace kovra::app {

void connect_worker(ConnectJob job) {
  if (job.previous) {
    (void)teardown_connection(std::move(*job.previous));
    job.previous.reset();
  }

  auto listener = bind_loopback(job.port);
  if (!listener) {
    listener = bind_loopback(0);
  }
  if (!listener) {
    drop_access_key(std::move(job.key));
    (void)job.sender.send(ConnectOutcome(Err{local_port_failed_status(listener.error().display_text())}));
    return;
  }
  uint16_t port = job.port;
  if (auto bound = local_address(listener->get())) {
    port = bound->port();
  }

  auto stop = make_stop_flag();
  auto counters = std::make_shared<TrafficCounters>();

  // The probe checks the key's server itself when the trace cannot be fetched.
  ProxyTarget probe_target = proxy_target_of(job.key);
  ConnectionHandle handle;
  handle.label = std::move(job.label);
  handle.port = port;
  handle.stop = stop;
  handle.counters = counters;
  {
    // The thread body must be copyable; the move-only pieces travel behind a shared pointer.
    struct ProxyArgs {
      UniqueFd listener;
      AccessKey key;
    };
    auto args = std::make_shared<ProxyArgs>(ProxyArgs{std::move(*listener), std::move(job.key)});
    handle.proxy_thread = JoinableThread([args, stop, counters] {
      local_proxy_thread(std::move(args->listener), std::move(args->key), stop, counters);
    });
  }
  handle.system_proxy_set = job.sysproxy ? set_system_proxy(true, port) : false;
  auto tunnel = std::make_shared<ProxyTarget>(std::move(probe_target));
  spawn_detached([exit_ip = handle.exit_ip, port, url = std::move(job.exit_trace_url), tunnel]() mutable {
    exit_ip_probe(std::move(exit_ip), port, std::move(url), std::move(*tunnel));
  });

  std::string status = protected_status(handle.system_proxy_set, port);
  handle.started = job.clock->now();
  std::optional<ConnectOutcome> undelivered =
      job.sender.send(ConnectOutcome(ConnectSuccess{std::move(handle), std::move(status)}));
  if (undelivered && undelivered->ok()) {
    // Nobody will ever own this connection: put the desktop proxy back and stop the listener
    // instead of leaving both running for the rest of the process.
    (void)teardown_connection(std::move(undelivered->value().handle));
  }
}

ProxyTarget proxy_target_of(const AccessKey& key) {
  ProxyTarget target{key.server, {}, Secret<32>(key.psk.bytes())};
  for (size_t i = 0; i < target.server_public_key.size(); ++i) {
    target.server_public_key[i] = key.server_public_key.bytes()[i];
  }
  return target;
}

void local_proxy_thread(UniqueFd listener, AccessKey key, StopFlag stop, std::shared_ptr<TrafficCounters> counters) {
  ProxyTarget target = proxy_target_of(key);
  drop_access_key(std::move(key));
  (void)run_local_proxy(std::move(listener), target, std::move(stop), std::move(counters));
  wipe_string(target.server);
  wipe(target.server_public_key);
}

void disconnect_worker(ConnectionHandle handle, OneShotSender<std::string> sender) {
  (void)sender.send(teardown_connection(std::move(handle)));
}

}  // namespace kovra::app
