#include "kovra/tunnel/client/local_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "kovra/transport/base/byte_reader.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/text.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/record.hpp"

namespace kovra {
namespace {

// drain_input reads and drops what arrives on `fd` until its end, an error or `limit`.
void drain_input(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::array<uint8_t, 16384> sink;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    set_recv_timeout(fd, left);
    auto n = recv_some(fd, sink);
    if (!n || *n == 0) {
      return;
    }
  }
}

// refuse sends a refusal the program can read whole. Closing with the program's input unread
// would reset the connection, and a reset may destroy the reply before it is read; so the
// reply is followed by an end of stream and the input is dropped until the program closes, for a
// short while at most. The caller closes the socket afterwards.
void refuse(int fd, std::span<const uint8_t> reply) {
  if (!write_all(fd, reply)) {
    return;
  }
  ::shutdown(fd, SHUT_WR);
  drain_input(fd, REFUSAL_LINGER);
}

void refuse(int fd, std::string_view reply) { refuse(fd, as_bytes(reply)); }

bool read_byte(int fd, uint8_t& out) { return read_exact(fd, std::span<uint8_t>(&out, 1)).ok(); }

struct SocksTarget {
  std::string host;
  uint16_t port = 0;
};

// read_socks_request runs the greeting and the request up to the port. It sends the refusals
// itself and returns nothing whenever the connection is to be closed.
std::optional<SocksTarget> read_socks_request(int fd) {
  uint8_t method_count = 0;
  if (!read_byte(fd, method_count)) {
    return std::nullopt;
  }
  std::array<uint8_t, 255> methods{};
  if (!read_exact(fd, std::span<uint8_t>(methods.data(), method_count))) {
    return std::nullopt;
  }
  const auto offered = std::span<const uint8_t>(methods.data(), method_count);
  if (std::find(offered.begin(), offered.end(), SOCKS_METHOD_NO_AUTH) == offered.end()) {
    refuse(fd, std::array<uint8_t, 2>{SOCKS_VERSION, 0xFF});
    return std::nullopt;
  }
  if (!write_all(fd, std::array<uint8_t, 2>{SOCKS_VERSION, SOCKS_METHOD_NO_AUTH})) {
    return std::nullopt;
  }

  std::array<uint8_t, 4> request{};  // VER CMD RSV ATYP
  if (!read_exact(fd, request)) {
    return std::nullopt;
  }
  if (request[0] != SOCKS_VERSION || request[1] != SOCKS_CMD_CONNECT) {
    refuse(fd, socks_reply(SOCKS_REPLY_COMMAND_NOT_SUPPORTED));
    return std::nullopt;
  }

  SocksTarget target;
  switch (request[3]) {
    case SOCKS_ATYP_IPV4: {
      std::array<uint8_t, 4> a{};
      char text[INET_ADDRSTRLEN] = {};
      if (!read_exact(fd, a) || inet_ntop(AF_INET, a.data(), text, sizeof text) == nullptr) {
        return std::nullopt;
      }
      target.host = text;
      break;
    }
    case SOCKS_ATYP_DOMAIN: {
      uint8_t len = 0;
      if (!read_byte(fd, len)) {
        return std::nullopt;
      }
      target.host.resize(len);
      if (!read_exact(fd, std::span<uint8_t>(reinterpret_cast<uint8_t*>(target.host.data()), len)) ||
          !is_valid_utf8(target.host)) {
        return std::nullopt;
      }
      break;
    }
    case SOCKS_ATYP_IPV6: {
      std::array<uint8_t, 16> a{};
      char text[INET6_ADDRSTRLEN] = {};
      if (!read_exact(fd, a) || inet_ntop(AF_INET6, a.data(), text, sizeof text) == nullptr) {
        return std::nullopt;
      }
      target.host = text;
      break;
    }
    default:
      refuse(fd, socks_reply(SOCKS_REPLY_ADDRESS_NOT_SUPPORTED));
      return std::nullopt;
  }

  std::array<uint8_t, 2> port{};
  if (!read_exact(fd, port)) {
    return std::nullopt;
  }
  target.port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  return target;
}

void serve_socks5(UniqueFd client, const ProxyTarget& proxy, std::shared_ptr<TrafficCounters> counters,
                  const LocalProxyOptions& options) {
  auto target = read_socks_request(client.get());
  if (!target) {
    return;
  }
  auto session = open_tunnel(proxy.server, proxy.server_public_key, proxy.psk.bytes(), as_bytes(target->host),
                             target->port, options.tunnel);
  if (!session) {
    refuse(client.get(), socks_reply(SOCKS_REPLY_HOST_UNREACHABLE));
    return;
  }
  if (!write_all(client.get(), socks_reply(SOCKS_REPLY_SUCCEEDED))) {
    return;
  }
  (void)relay_stream(std::move(*session), std::move(client), std::move(counters), std::nullopt, options.relay);
}

bool ends_head(const std::string& head) {
  return head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0;
}

// read_head reads the rest of a request head one byte at a time, so nothing after it is taken
// from the stream. Each read keeps the per-read limit, and the last ones wait no longer than
// what is left of the whole head's limit. It returns false when the connection is to be
// closed (after the 400 reply for a head too long).
bool read_head(int fd, std::string& head, std::chrono::steady_clock::time_point deadline,
               std::chrono::microseconds per_read) {
  std::chrono::microseconds timeout = per_read;
  while (!ends_head(head)) {
    if (head.size() >= HTTP_HEAD_MAX_LEN) {
      refuse(fd, HTTP_BAD_REQUEST);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    if (left < timeout) {
      timeout = left;
      set_recv_timeout(fd, timeout);
    }
    uint8_t byte = 0;
    if (!read_byte(fd, byte)) {
      return false;
    }
    head.push_back(static_cast<char>(byte));
  }
  return true;
}

void serve_http(UniqueFd client, uint8_t first, std::chrono::steady_clock::time_point head_deadline,
                const ProxyTarget& proxy, std::shared_ptr<TrafficCounters> counters, const LocalProxyOptions& options) {
  std::string head(1, static_cast<char>(first));
  head.reserve(HTTP_HEAD_MAX_LEN);
  if (!read_head(client.get(), head, head_deadline,
                 std::chrono::duration_cast<std::chrono::microseconds>(options.client_timeout))) {
    return;
  }
  if (!is_valid_utf8(head)) {
    return;
  }
  auto request = parse_http_proxy_request(head);
  if (!request) {
    return;
  }
  auto session = open_tunnel(proxy.server, proxy.server_public_key, proxy.psk.bytes(), as_bytes(request->host),
                             request->port, options.tunnel);
  if (!session) {
    refuse(client.get(), HTTP_BAD_GATEWAY);
    return;
  }
  if (request->is_connect) {
    if (!write_all(client.get(), as_bytes(HTTP_CONNECTION_ESTABLISHED))) {
      return;
    }
  } else {
    // The rewritten head is the stream's first bytes; a request body follows through the relay.
    if (!send_frame(*session, FrameType::Data, as_bytes(request->forward_head))) {
      return;
    }
    counters->bytes_up += request->forward_head.size();
  }
  (void)relay_stream(std::move(*session), std::move(client), std::move(counters), std::nullopt, options.relay);
}

// ClientWork carries one accepted connection into its thread.
struct ClientWork {
  UniqueFd client;
  ProxyTarget target;
  std::shared_ptr<TrafficCounters> counters;
  LocalProxyOptions options;
};

// Two shares cover a new stream and the one right after it; a burst beyond that makes its own.
constexpr size_t KEY_SHARES_AHEAD = 2;

// share_maker is the accept loop's idle work: one more key share when the pool is short. A server
// key no share can be made for (a low-order point) is not tried again; its tunnels fail alone.
std::function<bool()> share_maker(ClientKeySharePool& pool, const std::array<uint8_t, 32>& server_public_key) {
  return [&pool, &server_public_key, usable = true]() mutable {
    return usable && pool.top_up([&]() -> std::optional<ClientKeyShare> {
      auto share = ClientKeyShare::generate(server_public_key);
      if (!share) {
        usable = false;
        return std::nullopt;
      }
      return std::move(*share);
    });
  };
}

}  // namespace

ProxyTarget copy_proxy_target(const ProxyTarget& target) {
  return ProxyTarget{target.server, target.server_public_key, Secret<32>(target.psk.bytes())};
}

void handle_local_client(UniqueFd client, const ProxyTarget& target, std::shared_ptr<TrafficCounters> counters,
                         const LocalProxyOptions& options) {
  counters->total_connections += 1;
  counters->active_connections += 1;
  struct ActiveGuard {
    TrafficCounters& c;
    ~ActiveGuard() { c.active_connections -= 1; }
  } guard{*counters};

  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.client_timeout);
  set_recv_timeout(client.get(), timeout);
  set_send_timeout(client.get(), timeout);

  const auto head_deadline = std::chrono::steady_clock::now() + options.head_timeout;
  uint8_t first = 0;
  if (!read_byte(client.get(), first)) {
    return;
  }
  if (first == SOCKS_VERSION) {
    serve_socks5(std::move(client), target, counters, options);
  } else if (first >= 'A' && first <= 'Z') {
    serve_http(std::move(client), first, head_deadline, target, counters, options);
  }
}

IoStatus run_local_proxy(UniqueFd listener, const ProxyTarget& target, StopFlag stop,
                         std::shared_ptr<TrafficCounters> counters, const LocalProxyOptions& options) {
  if (!set_nonblocking(listener.get(), true)) {
    return Err{IoError::from_errno(errno)};
  }
  // Each client starts on a thread already running, so its greeting is answered without waiting
  // for a thread start.
  StandbyLauncher launcher;
  // While no client is waiting, the loop makes the next tunnels' key shares, and sleeps once
  // the pool is full until a tunnel takes one.
  LocalProxyOptions client_options = options;
  client_options.tunnel.key_shares = std::make_shared<ClientKeySharePool>(KEY_SHARES_AHEAD);
  ClientKeySharePool& shares = *client_options.tunnel.key_shares;
  const IdleWork make_key_shares{share_maker(shares, target.server_public_key), &shares.wanted()};
  return accept_until_stopped(listener.get(), stop, make_key_shares, [&](Accepted accepted) {
    UniqueFd client = std::move(accepted.fd);
    set_nonblocking(client.get(), false);
    set_nodelay(client.get());
    auto work = std::make_shared<ClientWork>(
        ClientWork{std::move(client), copy_proxy_target(target), counters, client_options});
    launcher.launch(
        [work]() { handle_local_client(std::move(work->client), work->target, work->counters, work->options); });
  });
}

void run_local_proxy_task(UniqueFd listener, const ProxyTarget& target, StopFlag stop,
                          std::shared_ptr<TrafficCounters> counters, const LocalProxyOptions& options) {
  (void)run_local_proxy(std::move(listener), target, std::move(stop), std::move(counters), options);
}

}  // namespace kovra
