#pragma once
// The stream relay: one tunnelled TCP stream copied both ways, local socket to tunnel in a pump
// thread and tunnel to local socket in the caller's thread. The server also enforces a user's
// expiry and quota while the stream runs.
//
// Each direction receives, seals or opens, and writes on its one thread. Handing each batch to a
// second thread that writes it was tried: on loopback it cost about a third more CPU per GB and
// moved one stream no faster, since the hand-over's wake-ups cost more than the copy it takes off
// this thread.

#include <chrono>
#include <memory>
#include <optional>

#include "kovra/transport/base/clock.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/transport/session.hpp"
#include "kovra/transport/tunnel_error.hpp"
#include "kovra/tunnel/traffic_counters.hpp"
#include "kovra/tunnel/user_context.hpp"

namespace kovra {

inline constexpr std::chrono::milliseconds RELAY_TIMEOUT{180'000};

// RelayOptions carries the relay's time-out and clock; tests shorten and move them.
struct RelayOptions {
  std::chrono::milliseconds timeout = RELAY_TIMEOUT;
  const Clock* clock = &system_clock();
};

// relay_stream copies between `session` and `local` until either side ends, counting into
// `counters`. It consumes everything it is given and returns success once the stream is over;
// Io only when the session cannot be split or the local socket cannot be duplicated. After the
// peer's Close the local connection ends in order, once what was written to it has been taken
// (the local side gets the time-out for that, as a write it does not read); a stream that ends
// any other way (the tunnel cut, a record that does not open, a time-out, the user stopped)
// ends it with a reset, so a cut transfer never looks complete.
TunnelStatus relay_stream(TunnelSession&& session, UniqueFd local, std::shared_ptr<TrafficCounters> counters,
                          std::optional<UserContext> context, const RelayOptions& options = {});

// pump_to_tunnel is the pump thread's body: local bytes become Data frames until the local
// side ends, the user may no longer go on, or the tunnel fails. It closes both descriptors and
// wipes the writer's keys when it finishes.
void pump_to_tunnel(UniqueFd local, SessionWriter writer, std::shared_ptr<TrafficCounters> counters,
                    std::optional<UserContext> context, const RelayOptions& options = {});

}  // namespace kovra
