#include "kovra/tunnel/server/tun_session.hpp"

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <utility>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/record.hpp"
#include "kovra/tunnel/frame_payloads.hpp"
#include "kovra/tunnel/server/tun_packet.hpp"

namespace kovra {

void tun_writer(TunWriterState state, const TunOptions& options) {
  UserCheck check(&state.context, *options.clock);
  for (;;) {
    std::optional<std::vector<uint8_t>> entry = state.queue.pop();
    if (!entry) {
      break;
    }
    // Checked only as entries arrive: an idle session costs no look-ups.
    if (!check.still_allowed()) {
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
    if (check.at_quota()) {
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
    (void)send_frame(halves->writer, FrameType::Error, error_payload(TUN_REFUSAL_TEXT));
    return Err{TunnelError::remote(std::string(TUN_ATTACH_REFUSED))};
  }
  const Ipv4Bytes own = *leased;
  if (auto sent = send_frame(halves->writer, FrameType::TunConfig, tun_config_payload(own)); !sent) {
    pool.release_address(own);
    return Err{sent.error()};
  }

  // std::function wants a copyable body, so the writer's state travels behind a shared pointer
  // that the thread alone holds once it runs.
  auto writer_state =
      std::make_shared<TunWriterState>(TunWriterState{std::move(receiver), context, std::move(halves->writer)});
  JoinableThread writer([writer_state, options]() mutable {
    TunWriterState state = std::move(*writer_state);
    writer_state.reset();
    tun_writer(std::move(state), options);
  });
  writer_state.reset();

  SessionReader& reader = halves->reader;
  UserCheck check(&context, *options.clock);
  TunnelStatus result = OK;
  for (;;) {
    if (!check.still_allowed()) {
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
      if (check.at_quota()) {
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
