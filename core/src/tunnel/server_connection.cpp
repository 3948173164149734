#include "kovra/server_connection.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kovra/egress_policy.hpp"
#include "kovra/handshake.hpp"
#include "kovra/net.hpp"
#include "kovra/record.hpp"
#include "kovra/session.hpp"
#include "kovra/thread.hpp"
#include "kovra/x25519.hpp"

namespace kovra {
namespace {

// StreamSlot is one of the user's session slots (active_connections), given back exactly once.
class StreamSlot {
 public:
  StreamSlot() = default;
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  ~StreamSlot() { release(); }

  // take raises the count by compare-and-swap while it stays below `limit`.
  bool take(std::shared_ptr<TrafficCounters> counters, uint64_t limit) {
    uint64_t current = counters->active_connections.load();
    do {
      if (current >= limit) {
        return false;
      }
    } while (!counters->active_connections.compare_exchange_weak(current, current + 1));
    counters->total_connections += 1;
    counters_ = std::move(counters);
    return true;
  }
  void release() {
    if (counters_) {
      counters_->active_connections -= 1;
      counters_.reset();
    }
  }

 private:
  std::shared_ptr<TrafficCounters> counters_;
};

bool header_accepted(const std::array<uint8_t, RECORD_HEADER_LEN>& h) {
  auto len = check_record_header(h, CONTENT_TYPE_HANDSHAKE, CLIENT_HELLO_LEN);
  return len && *len == CLIENT_HELLO_LEN;
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Fallback path A: before the whole ClientHello arrived, only what was read is replayed.
void fallback_with_captured(ClientHandoff& h, std::vector<uint8_t> captured) {
  if (h.fallback && !captured.empty()) {
    fallback_relay(std::move(h.socket), *h.fallback, captured, h.options);
  }
}

// Fallback path B: the fallback sees the ClientHello as a standard TLS record, whichever of the
// two accepted versions the client wrote.
void fallback_with_hello(ClientHandoff& h, const ClientHelloBody& body) {
  if (!h.fallback) {
    return;
  }
  std::vector<uint8_t> record;
  record.reserve(HANDSHAKE_CAPTURE_LEN);
  record.insert(record.end(), CLIENT_HELLO_HEADER.begin(), CLIENT_HELLO_HEADER.end());
  record.insert(record.end(), body.begin(), body.end());
  fallback_relay(std::move(h.socket), *h.fallback, record, h.options);
}

bool timestamp_in_window(uint64_t now, uint64_t timestamp) {
  const uint64_t skew = now > timestamp ? now - timestamp : timestamp - now;
  return skew <= static_cast<uint64_t>(MAX_TIMESTAMP_SKEW_SECONDS);
}

bool is_blocked(const std::vector<IpAddress>& blocked, const IpAddress& address) {
  return std::find(blocked.begin(), blocked.end(), address) != blocked.end();
}

// Accepted is what a ClientHello that passed every check leaves behind.
struct Admission {
  UserRecord user;
  std::shared_ptr<TrafficCounters> counters;
  UserTag tag{};
  ServerAnswer answer;
};

// admit runs checks 1 to 12 in their order. The first failure is returned; `slot` holds the
// user's stream slot from check 8 on.
Result<Admission, CryptoError> admit(ClientHandoff& h, const ClientHelloBody& body, uint64_t wall_at_read,
                                     StreamSlot& slot) {
  const ClientHelloView view = view_client_hello(body);
  const Clock& clock = *h.options.clock;

  if (view.version != PROTOCOL_VERSION) {
    return Err{CryptoError::unsupported_version(view.version)};
  }
  if (!timestamp_in_window(clock.unix_seconds(), view.timestamp)) {
    return Err{CryptoError{CryptoErrorKind::TimestampSkew}};
  }
  // A cheap look before any expensive step; check 10 is the one that records the key.
  if (h.replay->seen_recently(view.client_ephemeral_public)) {
    return Err{CryptoError{CryptoErrorKind::ReplayedClientHello}};
  }
  Secret<32> dh_es;
  if (!x25519::shared_secret(h.server->secret.bytes(), view.client_ephemeral_public, dh_es.bytes())) {
    return Err{CryptoError{CryptoErrorKind::NonContributory}};
  }

  Admission out;
  {
    UserTag mask = tag_mask(dh_es.bytes(), view.client_ephemeral_public);
    UserTag masked;
    std::copy(view.masked_user_id.begin(), view.masked_user_id.end(), masked.begin());
    out.tag = masked_user_id(masked, mask);
    wipe(mask);
  }
  auto user = h.directory->lookup_user_by_tag(out.tag);
  if (!user) {
    return Err{CryptoError{CryptoErrorKind::AuthenticationFailed}};
  }
  out.user = std::move(*user);
  if (out.user.expires_at != 0 && wall_at_read >= out.user.expires_at) {
    return Err{CryptoError{CryptoErrorKind::AuthenticationFailed}};
  }
  if (out.user.quota_bytes != 0 && h.usage->usage_total(out.user.name) >= out.user.quota_bytes) {
    return Err{CryptoError{CryptoErrorKind::AuthenticationFailed}};
  }
  out.counters = h.usage->usage_for(out.user.name);
  if (!slot.take(out.counters, h.max_streams_per_user)) {
    return Err{CryptoError{CryptoErrorKind::AuthenticationFailed}};
  }
  const std::span<const uint8_t, 32> psk(out.user.psk);
  const auto mac = client_auth_mac(psk, dh_es.bytes(), body);
  if (sodium_memcmp(mac.data(), view.client_mac.data(), mac.size()) != 0) {
    return Err{CryptoError{CryptoErrorKind::AuthenticationFailed}};
  }
  if (auto s = h.replay->check_and_insert(view.client_ephemeral_public); !s) {
    return Err{s.error()};
  }
  std::optional<ServerEphemeral> ephemeral;
  if (h.ephemerals) {
    ephemeral = h.ephemerals->take();
  }
  auto answer = build_server_hello(*h.server, body, dh_es.bytes(), psk,
                                   ephemeral ? std::move(*ephemeral) : ServerEphemeral::generate());
  if (!answer) {
    return Err{answer.error()};
  }
  out.answer = std::move(*answer);
  return out;
}

// connect_destination dials the Connect frame's destination under the egress policy, or
// answers with the Error text that says why it could not.
std::optional<UniqueFd> connect_destination(ClientHandoff& h, TunnelSession& session, const ConnectTarget& target) {
  const auto addresses = resolve_host(target.host, target.port);
  if (!addresses) {
    (void)send_frame(session, FrameType::Error, as_bytes(ERROR_DNS_FAILED));
    return std::nullopt;
  }
  bool skipped = false;
  for (const SocketAddress& address : *addresses) {
    if (!h.allow_private_destinations) {
      const auto ip = IpAddress::from_sockaddr(address.get(), address.len);
      if (!ip || !is_global_address(*ip) || is_blocked(h.blocked_destinations, *ip)) {
        skipped = true;
        continue;
      }
    }
    auto upstream = connect_with_timeout(address, h.options.upstream_connect_timeout);
    if (upstream) {
      return std::move(*upstream);
    }
  }
  (void)send_frame(session, FrameType::Error, as_bytes(skipped ? ERROR_EGRESS_PROHIBITED : ERROR_UPSTREAM_FAILED));
  return std::nullopt;
}

void serve_session(ClientHandoff& h, TunnelSession session, UserContext context,
                   std::shared_ptr<TrafficCounters> counters) {
  auto first = recv_frame(session);
  if (!first) {
    return;
  }
  if (first->type == FrameType::TunAttach) {
    const TunOptions tun{h.options.tun_timeout, h.options.clock};
    (void)serve_tun(std::move(session), *h.pool, std::move(context), tun);
    return;
  }
  if (first->type != FrameType::Connect) {
    (void)send_frame(session, FrameType::Error, as_bytes(ERROR_EXPECTED_CONNECT));
    return;
  }
  auto target = parse_connect_payload(first->payload);
  if (!target) {
    return;
  }
  auto upstream = connect_destination(h, session, *target);
  if (!upstream) {
    return;
  }
  set_nodelay(upstream->get());
  if (!send_frame(session, FrameType::ConnectOk, {})) {
    return;
  }
  RelayOptions relay;
  relay.timeout = h.options.relay_timeout;
  relay.clock = h.options.clock;
  (void)relay_stream(std::move(session), std::move(*upstream), std::move(counters), std::move(context), relay);
}

}  // namespace

void serve_client(ClientHandoff h) {
  const Clock& clock = *h.options.clock;
  const MonoTime deadline = clock.now() + h.options.handshake_deadline;
  std::vector<uint8_t> capture;
  capture.reserve(HANDSHAKE_CAPTURE_LEN);

  std::array<uint8_t, RECORD_HEADER_LEN> header{};
  if (auto r = read_handshake_exact(h.socket.get(), header, deadline, capture, clock); !r) {
    fallback_with_captured(h, std::move(r.error().captured));
    return;
  }
  if (!header_accepted(header)) {
    fallback_with_captured(h, std::move(capture));
    return;
  }
  ClientHelloBody body{};
  if (auto r = read_handshake_exact(h.socket.get(), body, deadline, capture, clock); !r) {
    fallback_with_captured(h, std::move(r.error().captured));
    return;
  }
  std::vector<uint8_t>().swap(capture);
  const uint64_t wall_at_read = clock.unix_seconds();

  // The duplicate carries the session; the accepted socket stays open for a fallback until
  // the ServerHello is out.
  auto duplicate = dup_cloexec(h.socket.get());
  if (!duplicate) {
    return;
  }
  StreamSlot stream_slot;
  auto admitted = admit(h, body, wall_at_read, stream_slot);
  if (!admitted) {
    duplicate->reset();
    stream_slot.release();
    fallback_with_hello(h, body);
    return;
  }
  Admission& a = *admitted;
  if (!write_all_more(duplicate->get(), SERVER_HELLO_HEADER) || !write_all(duplicate->get(), a.answer.hello)) {
    duplicate->reset();
    stream_slot.release();
    a.user.wipe();
    a.answer.send = CipherState();
    a.answer.receive = CipherState();
    fallback_with_hello(h, body);
    return;
  }
  h.socket.reset();

  TunnelSession session(std::move(a.answer.send), std::move(a.answer.receive), std::move(*duplicate));
  UserContext context{a.user.name, a.counters, h.directory, a.tag, a.user.quota_bytes, a.user.expires_at};
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(h.options.session_timeout);
  if (set_recv_timeout(session.fd(), timeout)) {
    set_send_timeout(session.fd(), timeout);
  }
  serve_session(h, std::move(session), std::move(context), a.counters);
}

}  // namespace kovra
