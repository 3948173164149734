#include "kovra/tunnel/server/tun_session.hpp"

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <utility>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/record.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"
#include "kovra/tunnel/server/usage_registry.hpp"

namespace kovra {
namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool at_quota(const UserContext& context) {
  return context.quota_bytes != 0 &&
         saturating_add(context.usage->bytes_up.load(), context.usage->bytes_down.load()) >= context.quota_bytes;
}

// Revalidation looks the user up again at most once per interval: the look-up takes the tag
// directory's lock, so it must not run per packet.
class Revalidation {
 public:
  Revalidation(const UserContext& context, const Clock& clock)
      : context_(context), clock_(clock), checked_at_(clock.now()) {}

  // still_allowed is false once a due check finds the user expired, at quota or removed.
  bool still_allowed() {
    const MonoTime now = clock_.now();
    if (now - checked_at_ < REVALIDATE_INTERVAL) {
      return true;
    }
    if (!revalidate_user(context_, clock_)) {
      return false;
    }
    checked_at_ = now;
    return true;
  }

 private:
  const UserContext& context_;
  const Clock& clock_;
  MonoTime checked_at_;
};

}  // namespace

void tun_writer(TunWriterState state, const TunOptions& options) {
  Revalidation revalidation(state.context, *options.clock);
  for (;;) {
    std::optional<std::vector<uint8_t>> entry = state.queue.pop();
    if (!entry) {
      break;
    }
    // Checked only as entries arrive: an idle session costs no look-ups.
    if (!revalidation.still_allowed()) {
      break;
    }
    if (entry->empty()) {
      if (!send_frame(state.writer, FrameType::Pong, {})) {
        break;
      }
      continue;
    }
    if (!send_frame(state.writer, FrameType::TunPacket, *entry)) {
      break;
    }
    state.context.usage->bytes_down += entry->size();
    if (at_quota(state.context)) {
      break;
    }
  }
  (void)send_frame(state.writer, FrameType::Close, {});
  // Shutting down both ways also wakes the session's reader, which is waiting on the same
  // connection through its own descriptor.
  ::shutdown(state.writer.fd(), SHUT_RDWR);
  // The receiver goes first, so routes to this session fail at once instead of filling a queue
  // nobody drains; the writer's descriptor and keys go with `state`.
  state.queue.reset();
}

TunnelStatus serve_tun(TunnelSession&& session, AddressPool& pool, UserContext context, const TunOptions& options) {
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout);
  if (set_recv_timeout(session.fd(), timeout)) {
    set_send_timeout(session.fd(), timeout);
  }
  auto halves = split_session(std::move(session));
  if (!halves) {
    return Err{halves.error()};
  }
  auto [sender, receiver] = make_packet_queue(PACKET_QUEUE_CAPACITY);
  // The pool counts the name's sessions, scans and inserts under one hold of its lock.
  const std::optional<Ipv4Bytes> leased = pool.lease_address(context.name, std::move(sender));
  if (!leased) {
    (void)send_frame(halves->writer, FrameType::Error, as_bytes(TUN_REFUSAL_TEXT));
    return Err{TunnelError::remote(std::string(TUN_ATTACH_REFUSED))};
  }
  const Ipv4Bytes own = *leased;
  if (auto sent = send_frame(halves->writer, FrameType::TunConfig, tun_config_payload(own)); !sent) {
    pool.release_address(own);
    return Err{sent.error()};
  }

  // std::function wants a copyable body, so the writer's state travels behind a shared pointer
  // that the thread alone holds once it runs.
  auto writer_state = std::make_shared<TunWriterState>(TunWriterState{std::move(receiver), context,
                                                                      std::move(halves->writer)});
  JoinableThread writer([writer_state, options]() mutable {
    TunWriterState state = std::move(*writer_state);
    writer_state.reset();
    tun_writer(std::move(state), options);
  });
  writer_state.reset();

  SessionReader& reader = halves->reader;
  Revalidation revalidation(context, *options.clock);
  TunnelStatus result = OK;
  for (;;) {
    if (!revalidation.still_allowed()) {
      result = Err{TunnelError::remote(std::string(TUN_USER_REVOKED))};
      break;
    }
    auto frame = recv_frame(reader);
    if (!frame) {
      result = Err{frame.error()};
      break;
    }
    if (frame->type == FrameType::Ping) {
      pool.route_packet(own, {});
      continue;
    }
    if (frame->type == FrameType::TunPacket) {
      // Every byte the client sends counts, whether or not the packet goes anywhere.
      context.usage->bytes_up += frame->payload.size();
      if (at_quota(context)) {
        result = Err{TunnelError::remote(std::string(TUN_QUOTA_EXCEEDED))};
        break;
      }
      pool.deliver_client_packet(own, frame->payload);
      continue;
    }
    if (frame->type == FrameType::Close) {
      break;
    }
  }
  // Dropping the lease drops the queue's lasting sender, so the writer drains what is queued and
  // ends; only then may the reader's descriptor close.
  pool.release_address(own);
  writer.join();
  return result;
}

}  // namespace kovra
