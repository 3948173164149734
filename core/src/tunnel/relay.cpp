#include "kovra/relay.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kovra/record.hpp"
#include "kovra/socket_io.hpp"
#include "kovra/thread.hpp"
#include "kovra/usage_registry.hpp"

namespace kovra {
namespace {

// At most this many payloads wait to be written to the local side in one call.
constexpr size_t LOCAL_WRITE_PIECES = 64;

uint64_t usage_of(const UserContext& context) {
  return saturating_add(context.usage->bytes_up.load(), context.usage->bytes_down.load());
}

bool at_quota(const std::optional<UserContext>& context) {
  return context && context->quota_bytes != 0 && usage_of(*context) >= context->quota_bytes;
}

// within_quota is how much of `received` to send: up to the end of the record that reaches the
// user's quota. A receive may take several records' worth; one record at a time, those after
// that record would not have been read.
size_t within_quota(const std::optional<UserContext>& context, size_t received) {
  if (!context || context->quota_bytes == 0) {
    return received;
  }
  const uint64_t usage = usage_of(*context);
  const uint64_t left = usage < context->quota_bytes ? context->quota_bytes - usage : 0;
  const uint64_t records = std::max<uint64_t>(1, (left + MAX_FRAME_PAYLOAD - 1) / MAX_FRAME_PAYLOAD);
  return static_cast<size_t>(std::min<uint64_t>(received, records * MAX_FRAME_PAYLOAD));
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
    auto received = receive_data(writer, local.get());
    if (!received) {
      // A time-out or a failed receive: say goodbye, but leave the tunnel socket as it is.
      (void)send_frame(writer, FrameType::Close, {});
      return;
    }
    if (*received == 0) {
      // The local peer closed: half-close so the peer still sends what it has.
      (void)send_frame(writer, FrameType::Close, {});
      ::shutdown(writer.fd(), SHUT_WR);
      return;
    }
    const size_t n = within_quota(context, *received);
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
  // The payloads of the records one receive brought are opened where they lie and leave for the
  // local side together, once no further record is at hand: a lone record still goes at once.
  std::array<iovec, LOCAL_WRITE_PIECES> pending{};
  size_t pending_count = 0;
  uint64_t pending_len = 0;
  auto write_pending = [&]() -> bool {
    const bool sent = write_all_pieces(local.get(), std::span<iovec>(pending.data(), pending_count)).ok();
    if (sent) {
      counters->bytes_down += pending_len;
    }
    pending_count = 0;
    pending_len = 0;
    return sent;
  };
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
    std::optional<Frame> frame;
    if (pending_count == 0) {
      auto received = recv_frame(reader);
      if (!received) {
        break;
      }
      frame = *received;
    } else {
      auto buffered = recv_buffered_frame(reader);
      if (!buffered) {
        break;
      }
      if (!buffered->has_value()) {
        if (!write_pending()) {
          break;
        }
        continue;
      }
      frame = **buffered;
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
    if (!frame->payload.empty()) {
      pending[pending_count++] = iovec{const_cast<uint8_t*>(frame->payload.data()), frame->payload.size()};
      pending_len += frame->payload.size();
    }
    if (pending_count == pending.size() && !write_pending()) {
      break;
    }
    // The frame that reaches the quota is still delivered; the stream ends after it.
    if (context && context->quota_bytes != 0 &&
        saturating_add(usage_of(*context), pending_len) >= context->quota_bytes) {
      break;
    }
  }
  // A local side that does not take what was delivered cuts the stream as well.
  if (!write_pending()) {
    peer_closed = false;
  }

  if (peer_closed) {
    // The end of stream queues behind the bytes written. The receiving side stays open until
    // they are taken: data arriving on a socket shut for reading while its own bytes wait makes
    // the kernel abort the connection and drop them.
    ::shutdown(local.get(), SHUT_WR);
    (void)wait_sent(local.get(), options.timeout);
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
