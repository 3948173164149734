#include "kovra/tunnel/relay.hpp"

#include <sys/socket.h>

#include <array>
#include <utility>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/record.hpp"

namespace kovra {
namespace {

// PumpWork owns everything the pump thread uses, so a work item that never runs still closes
// both descriptors and wipes the writer's keys when it is destroyed.
struct PumpWork {
  UniqueFd local;
  SessionWriter writer;
  std::shared_ptr<TrafficCounters> counters;
  std::optional<UserContext> context;
  RelayOptions options;
};

}  // namespace

void pump_to_tunnel(UniqueFd local, SessionWriter writer, std::shared_ptr<TrafficCounters> counters,
                    std::optional<UserContext> context, const RelayOptions& options) {
  // Bytes are received straight into the writer's record and sealed where they lie.
  UserCheck check(context ? &*context : nullptr, *options.clock);
  for (;;) {
    if (!check.still_allowed()) {
      (void)send_frame(writer, FrameType::Close, {});
      ::shutdown(writer.fd(), SHUT_RDWR);
      return;
    }
    auto received = recv_some(local.get(), data_area(writer.record_buffer()));
    if (!received) {
      // A time-out or a failed receive: say goodbye, but leave the tunnel socket as it is.
      (void)send_frame(writer, FrameType::Close, {});
      return;
    }
    const size_t n = *received;
    if (n == 0) {
      // The local peer closed: half-close so the peer still sends what it has.
      (void)send_frame(writer, FrameType::Close, {});
      ::shutdown(writer.fd(), SHUT_WR);
      return;
    }
    if (!send_data(writer, n)) {
      return;
    }
    counters->bytes_up += n;
    if (check.at_quota()) {
      (void)send_frame(writer, FrameType::Close, {});
      ::shutdown(writer.fd(), SHUT_RDWR);
      return;
    }
  }
}

TunnelStatus relay_stream(TunnelSession&& session, UniqueFd local, std::shared_ptr<TrafficCounters> counters,
                          std::optional<UserContext> context, const RelayOptions& options) {
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout);
  if (set_recv_timeout(session.fd(), timeout)) {
    set_send_timeout(session.fd(), timeout);
  }
  set_recv_timeout(local.get(), timeout);
  set_send_timeout(local.get(), timeout);

  auto halves = split_session(std::move(session));
  if (!halves) {
    return Err{halves.error()};
  }
  auto duplicate = dup_cloexec(local.get());
  if (!duplicate) {
    return Err{TunnelError::io(duplicate.error())};
  }

  auto work = std::make_shared<PumpWork>(
      PumpWork{std::move(*duplicate), std::move(halves->writer), counters, context, options});
  JoinableThread pump([work]() mutable {
    PumpWork& w = *work;
    pump_to_tunnel(std::move(w.local), std::move(w.writer), std::move(w.counters), std::move(w.context), w.options);
  });
  work.reset();

  SessionReader& reader = halves->reader;
  UserCheck check(context ? &*context : nullptr, *options.clock);
  for (;;) {
    if (!check.still_allowed()) {
      break;
    }
    auto frame = recv_frame(reader);
    if (!frame) {
      break;
    }
    if (frame->type == FrameType::Ping || frame->type == FrameType::Pong) {
      continue;
    }
    if (frame->type != FrameType::Data) {
      break;
    }
    if (!write_all(local.get(), frame->payload)) {
      break;
    }
    counters->bytes_down += frame->payload.size();
    if (check.at_quota()) {
      break;
    }
  }

  // Waking the pump: its receive on the duplicate returns once the socket is shut down.
  ::shutdown(local.get(), SHUT_RDWR);
  pump.join();
  return OK;
}

}  // namespace kovra
