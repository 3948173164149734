#include "kovra/relay.hpp"

#include <sys/socket.h>

#include <array>
#include <utility>

#include "kovra/record.hpp"
#include "kovra/socket_io.hpp"
#include "kovra/thread.hpp"
#include "kovra/usage_registry.hpp"

namespace kovra {
namespace {

uint64_t usage_of(const UserContext& context) {
  return saturating_add(context.usage->bytes_up.load(), context.usage->bytes_down.load());
}

bool at_quota(const std::optional<UserContext>& context) {
  return context && context->quota_bytes != 0 && usage_of(*context) >= context->quota_bytes;
}

// due_for_revalidation is true once two whole seconds have passed since the last check.
bool due_for_revalidation(MonoTime last_check, MonoTime now) {
  return now > last_check &&
         std::chrono::duration_cast<std::chrono::seconds>(now - last_check) > std::chrono::seconds(1);
}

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

bool revalidate_user(const UserContext& context, const Clock& clock) {
  const uint64_t now = clock.unix_seconds();
  const uint64_t usage = usage_of(context);
  if (context.expires_at != 0 && now >= context.expires_at) {
    return false;
  }
  if (context.quota_bytes != 0 && usage >= context.quota_bytes) {
    return false;
  }
  // The fresh copy wipes itself when it goes out of scope.
  const std::optional<UserRecord> fresh = context.directory->lookup_user_by_tag(context.tag);
  if (!fresh) {
    return false;
  }
  if (fresh->expires_at != 0 && now >= fresh->expires_at) {
    return false;
  }
  if (fresh->quota_bytes != 0 && usage >= fresh->quota_bytes) {
    return false;
  }
  return true;
}

void pump_to_tunnel(UniqueFd local, SessionWriter writer, std::shared_ptr<TrafficCounters> counters,
                    std::optional<UserContext> context, const RelayOptions& options) {
  // Bytes are received straight into the writer's record and sealed where they lie.
  const Clock& clock = *options.clock;
  MonoTime last_check = clock.now();
  for (;;) {
    if (context) {
      const MonoTime now = clock.now();
      if (due_for_revalidation(last_check, now)) {
        if (!revalidate_user(*context, clock)) {
          (void)send_frame(writer, FrameType::Close, {});
          ::shutdown(writer.fd(), SHUT_RDWR);
          return;
        }
        last_check = now;
      }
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
    if (at_quota(context)) {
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
  const Clock& clock = *options.clock;
  MonoTime last_check = clock.now();
  bool peer_closed = false;
  for (;;) {
    if (context) {
      const MonoTime now = clock.now();
      if (due_for_revalidation(last_check, now)) {
        if (!revalidate_user(*context, clock)) {
          break;
        }
        last_check = now;
      }
    }
    auto frame = recv_frame(reader);
    if (!frame) {
      break;
    }
    if (frame->type == FrameType::Ping || frame->type == FrameType::Pong) {
      continue;
    }
    if (frame->type == FrameType::Close) {
      peer_closed = true;
      break;
    }
    if (frame->type != FrameType::Data) {
      break;
    }
    if (!write_all(local.get(), frame->payload)) {
      break;
    }
    counters->bytes_down += frame->payload.size();
    if (at_quota(context)) {
      break;
    }
  }

  if (peer_closed) {
    // The end of stream queues behind the bytes written. The receiving side stays open until
    // they are taken: data arriving on a socket shut for reading while its own bytes wait makes
    // the kernel abort the connection and drop them.
    ::shutdown(local.get(), SHUT_WR);
    (void)wait_sent(local.get(), options.drain_timeout);
  } else {
    set_reset_on_close(local.get());
  }
  // Waking the pump: its receive on the duplicate returns 0 once the socket is shut for reading,
  // which sends nothing to the local peer.
  ::shutdown(local.get(), SHUT_RD);
  pump.join();
  return OK;
}

}  // namespace kovra
