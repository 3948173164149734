#include "kovra/tunnel/relay.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/record.hpp"

namespace kovra {
namespace {

// At most this many payloads wait to be written to the local side in one call.
constexpr size_t LOCAL_WRITE_PIECES = 64;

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
    const size_t n = check.within_quota(*received);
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
    if (!check.still_allowed()) {
      break;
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
    if (check.at_quota(pending_len)) {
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
