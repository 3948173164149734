// Fuzzes one server connection (serve_client) past the 5-byte header check, over a socket pair,
// with a fixed server secret and one fixed user. The fallback is a closed loopback port, so
// every fallback ends at once, and the egress policy is on, so no Connect leaves this machine.
// The first byte picks the mode:
//   0: the rest is the ClientHello body and whatever follows it, as sent.
//   1: the next CLIENT_HELLO_LEN bytes are XORed into a genuine ClientHello, the rest follows raw.
//      Every body byte is bound by the MAC: the server answers exactly when the mask is zero,
//      and then with nothing but its ServerHello.
//   2: a genuine ClientHello, then the rest as frames [type, length(2), payload] sealed by the
//      client. Everything the server sends must open under the session's keys, and can only be
//      an Error (no destination is reachable).

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/session.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "kovra/tunnel/server/egress_policy.hpp"
#include "kovra/tunnel/server/server_connection.hpp"
#include "kovra/tunnel/server/user_store.hpp"
#include "support/loopback.hpp"

namespace {

using namespace kovra;

struct Server {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 32> psk{};
  ManualClock clock;
  std::shared_ptr<const ServerIdentity> identity;
  std::shared_ptr<UserStore> users;
  std::shared_ptr<TagDirectory> directory;
  std::shared_ptr<AddressPool> pool = std::make_shared<AddressPool>();
  std::shared_ptr<UsageRegistry> usage = std::make_shared<UsageRegistry>();
  std::shared_ptr<ReplayCache> replay;
  std::shared_ptr<std::atomic<uint64_t>> live = std::make_shared<std::atomic<uint64_t>>(0);
  std::string fallback;

  Server() {
    for (size_t i = 0; i < 32; ++i) {
      secret[i] = static_cast<uint8_t>(0x11 * (i + 1));
      psk[i] = static_cast<uint8_t>(0xC0 ^ i);
    }
    x25519::public_key(secret, public_key);
    identity = std::make_shared<const ServerIdentity>(secret);
    clock.set_wall(WallTime(std::chrono::seconds(1'800'000'000)));
    users = std::make_shared<UserStore>(std::vector<UserRecord>{UserRecord("fuzz", psk, 0, 0)});
    directory = std::make_shared<TagDirectory>(users, clock);
    replay = std::make_shared<ReplayCache>(clock);
    fallback = "127.0.0.1:" + std::to_string(test::closed_port());
  }

  ClientHandoff handoff(UniqueFd socket) {
    ServerOptions options;
    options.clock = &clock;
    options.handshake_deadline = std::chrono::milliseconds(500);
    options.session_timeout = std::chrono::milliseconds(500);
    options.fallback_connect_timeout = std::chrono::milliseconds(100);
    options.fallback_timeout = std::chrono::milliseconds(100);
    live->fetch_add(1);
    return ClientHandoff{{},
                         fallback,
                         16,
                         4,
                         false,
                         identity,
                         directory,
                         pool,
                         usage,
                         replay,
                         std::move(socket),
                         ConnectionSlot(live),
                         options,
                         nullptr};
  }
};

Server& server() {
  static Server s;
  return s;
}

void send_or_abort(int fd, std::span<const uint8_t> bytes) {
  if (!write_all(fd, bytes)) {
    std::abort();
  }
}

// safe_connect keeps a Connect payload whose host is an address the egress policy refuses;
// any other host becomes 127.0.0.1, so the server never resolves a name or dials out.
std::vector<uint8_t> safe_connect(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(payload.begin(), payload.end());
  auto target = parse_connect_payload(payload);
  if (!target) {
    return out;
  }
  const auto ip = IpAddress::parse(target->host);
  if (ip && !is_global_address(*ip)) {
    return out;
  }
  return encode_connect_payload(target->port, as_bytes("127.0.0.1"));
}

void run_framed(Server& s, std::span<const uint8_t> rest) {
  test::SocketPair p(test::NO_TIMEOUT);
  auto pending = ClientPending::start(s.public_key, s.psk, s.clock.unix_seconds());
  if (!pending) {
    std::abort();
  }
  send_or_abort(p.a.get(), client_hello_record(pending->hello()));
  std::thread serving([h = s.handoff(std::move(p.b))]() mutable { serve_client(std::move(h)); });

  ServerHelloBody server_hello{};
  if (!read_server_hello(p.a.get(), server_hello)) {
    std::abort();  // a genuine hello is always answered
  }
  auto states = pending->finish(server_hello);
  if (!states) {
    std::abort();
  }
  CipherState& send = states->first;
  CipherState& receive = states->second;
  SealedRecord record;
  size_t at = 0;
  while (at + 3 <= rest.size()) {
    const auto type = static_cast<FrameType>(rest[at] % 12);
    const size_t len =
        std::min<size_t>({(size_t{rest[at + 1]} << 8) | rest[at + 2], rest.size() - at - 3, MAX_FRAME_PAYLOAD});
    std::vector<uint8_t> payload(rest.begin() + static_cast<ptrdiff_t>(at + 3),
                                 rest.begin() + static_cast<ptrdiff_t>(at + 3 + len));
    at += 3 + len;
    if (type == FrameType::TunAttach) {
      continue;  // a TUN session needs a device; its own tests cover it
    }
    if (type == FrameType::Connect) {
      payload = safe_connect(payload);
    }
    if (!seal_frame(send, type, payload, record)) {
      std::abort();
    }
    // The server may have ended the connection already; later writes may fail.
    if (!write_all(p.a.get(), record.header) || !write_all(p.a.get(), record.body)) {
      break;
    }
    if (type == FrameType::Rekey && !send.rekey()) {
      std::abort();
    }
  }
  ::shutdown(p.a.get(), SHUT_WR);
  std::array<uint8_t, RECORD_HEADER_LEN> header{};
  std::vector<uint8_t> body;
  for (;;) {
    if (!read_record(p.a.get(), CONTENT_TYPE_APPLICATION_DATA, MAX_RECORD_BODY, header, body)) {
      break;
    }
    auto frame = open_record(receive, header, body);
    if (!frame || frame->type != FrameType::Error) {
      std::abort();
    }
  }
  serving.join();
}

std::vector<std::string> seeds() {
  auto frame = [](uint8_t type, const std::string& payload) {
    std::string out;
    out += static_cast<char>(type);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
    return out + payload;
  };
  return {
      std::string(1, '\0') + std::string(kovra::CLIENT_HELLO_LEN, '\x02'),
      std::string(1, '\0') + "\x02" + std::string(100, 'a'),
      std::string(1, '\x01'),                                                        // the genuine hello
      std::string(1, '\x01') + std::string(1, '\x01'),                               // another version
      std::string(1, '\x01') + std::string(CLIENT_HELLO_MAC_OFFSET, '\0') + "\x01",  // a MAC bit
      std::string(1, '\x02') + frame(1, fuzz::connect_seed(443, "10.1.2.3")),
      std::string(1, '\x02') + frame(1, fuzz::connect_seed(80, "example.com")),
      std::string(1, '\x02') + frame(11, "") + frame(1, fuzz::connect_seed(53, "::1")),
      std::string(1, '\x02') + frame(4, "data before connect"),
      std::string(1, '\x02') + frame(1, fuzz::connect_seed(0, "x")),
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("server_connection", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) {
    return 0;
  }
  Server& s = server();
  // Each input is a fresh minute or more: the replay cache rotates and the timestamp stays fresh.
  s.clock.advance(std::chrono::seconds(300));
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const uint8_t mode = data[0] % 3;
  if (mode == 2) {
    run_framed(s, rest);
  } else {
    test::SocketPair p(test::NO_TIMEOUT);
    send_or_abort(p.a.get(), CLIENT_HELLO_HEADER);
    bool changed = true;
    if (mode == 0) {
      send_or_abort(p.a.get(), rest);
    } else {
      auto pending = ClientPending::start(s.public_key, s.psk, s.clock.unix_seconds());
      if (!pending) {
        std::abort();
      }
      ClientHelloBody hello = pending->hello();
      changed = false;
      const size_t n = std::min(rest.size(), hello.size());
      for (size_t i = 0; i < n; ++i) {
        hello[i] ^= rest[i];
        changed = changed || rest[i] != 0;
      }
      send_or_abort(p.a.get(), hello);
      send_or_abort(p.a.get(), rest.subspan(n));
    }
    ::shutdown(p.a.get(), SHUT_WR);
    serve_client(s.handoff(std::move(p.b)));
    const std::string answer_text = test::read_to_end(p.a.get());
    const std::span<const uint8_t> answer = as_bytes(answer_text);
    if (mode == 1) {
      // Answered exactly when untouched, and then with one ServerHello record only.
      const bool hello_only = answer.size() == RECORD_HEADER_LEN + SERVER_HELLO_LEN &&
                              std::equal(SERVER_HELLO_HEADER.begin(), SERVER_HELLO_HEADER.end(), answer.begin());
      if (changed ? !answer.empty() : !hello_only) {
        std::abort();
      }
    } else if (!answer.empty() && answer.size() != RECORD_HEADER_LEN + SERVER_HELLO_LEN) {
      std::abort();
    }
  }
  if (s.live->load() != 0) {
    std::abort();  // every connection gives its slot back
  }
  return 0;
}
