#pragma once
// The stream relay: one tunnelled TCP stream copied both ways, local socket to tunnel in a pump
// thread and tunnel to local socket in the caller's thread. The server also enforces a user's
// expiry and quota while the stream runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kovra/clock.hpp"
#include "kovra/session.hpp"
#include "kovra/tag_directory.hpp"
#include "kovra/traffic_counters.hpp"
#include "kovra/tunnel_error.hpp"
#include "kovra/unique_fd.hpp"

namespace kovra {

inline constexpr std::chrono::milliseconds RELAY_TIMEOUT{180'000};
// A stream looks its user up again at most this often per direction.
inline constexpr std::chrono::seconds REVALIDATE_INTERVAL{2};

// UserContext is what a server-side stream knows about its user.
struct UserContext {
  std::string name;
  std::shared_ptr<TrafficCounters> usage;  // bytes_up + bytes_down is the user's usage
  std::shared_ptr<TagDirectory> directory;
  UserTag tag{};
  uint64_t quota_bytes = 0;  // 0 = unlimited
  uint64_t expires_at = 0;   // Unix seconds, 0 = never
};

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

// revalidate_user returns true while the user is neither expired nor at quota, by the
// context's own figures and by a fresh look-up (which must still find the user).
bool revalidate_user(const UserContext& context, const Clock& clock = system_clock());

}  // namespace kovra
