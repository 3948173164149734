// Every secret of a tunnel opening is wiped on every path it can take. Each opening runs on a
// thread whose stack is memory of the test's own, with every heap block that thread frees
// copied as it is freed, and with the 32-byte draws from the random source noted (d, z and the
// ephemeral secret). Once the thread has ended, no secret of the opening may be found in either:
// not the pending handshake's, not the key schedule's, not the session's keys or cipher states.
// Under a sanitizer, whose runtime owns the allocator and keeps frames its own way, the paths
// still run but there is nothing to look at.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/crypto/blake3.hpp"
#include "kovra/crypto/mlkem768.hpp"
#include "kovra/tunnel/client/tunnel_client.hpp"
#include "kovra/tunnel/handshake.hpp"
#include "support/freed_blocks.hpp"
#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// [SECTION] What a thread leaves behind.

// The random source stays the operating system's; the test only notes the 32-byte draws of the
// thread whose list t_draws points at (the client draws d, z and its ephemeral secret so).
thread_local std::vector<Bytes>* t_draws = nullptr;

void noting_buf(void* const buf, const size_t size) {
  randombytes_sysrandom_implementation.buf(buf, size);
  if (t_draws != nullptr && size == 32 && t_draws->size() < t_draws->capacity()) {
    const auto* p = static_cast<const uint8_t*>(buf);
    t_draws->emplace_back(p, p + size);
  }
}
uint32_t noting_random() { return randombytes_sysrandom_implementation.random(); }
const char* noting_name() { return "noting sysrandom"; }
randombytes_implementation g_noting_source = {noting_name, noting_random, nullptr, nullptr, noting_buf, nullptr};
const bool g_noting_installed = randombytes_set_implementation(&g_noting_source) == 0;

// Leftovers is what a thread leaves: its whole stack once it has ended, and a copy of every
// non-zero heap block it freed.
struct Leftovers {
  Bytes stack;
  std::vector<Bytes> freed;
  std::vector<Bytes> draws;  // its 32-byte random draws, in order
};

constexpr size_t STACK_LEN = 4 << 20;

// below_a_pad runs `body` 64 KiB further down the stack than the thread's own frames, whose
// calls on the way out would otherwise write over what a shallow body left.
[[gnu::noinline]] void below_a_pad(const std::function<void()>& body) {
  volatile uint8_t pad[64 * 1024];
  pad[0] = 0;
  body();
  pad[sizeof pad - 1] = 0;
}

// run_and_keep_leftovers runs `body` on a thread of its own and returns what it left behind.
Leftovers run_and_keep_leftovers(const std::function<void()>& body) {
  Leftovers out;
  out.freed.reserve(1 << 14);  // so noting a block never moves the earlier ones
  out.draws.reserve(16);
  void* stack = mmap(nullptr, STACK_LEN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) {
    ADD_FAILURE() << "no memory for the stack";
    return out;
  }
  struct Run {
    const std::function<void()>& body;
    Leftovers& out;
  } run{body, out};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, STACK_LEN);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto& r = *static_cast<Run*>(arg);
        t_draws = &r.out.draws;
        {
          test::InspectFrees look([&r](std::span<const unsigned char> block) {
            if (std::any_of(block.begin(), block.end(), [](unsigned char b) { return b != 0; }) &&
                r.out.freed.size() < r.out.freed.capacity()) {
              r.out.freed.emplace_back(block.begin(), block.end());
            }
          });
          below_a_pad(r.body);
        }
        t_draws = nullptr;
        return nullptr;
      },
      &run);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    ADD_FAILURE() << "cannot start the thread";
    munmap(stack, STACK_LEN);
    return out;
  }
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
    ADD_FAILURE() << "the opening did not end within 30 s";  // its stack stays mapped
    return out;
  }
  const auto* bytes = static_cast<const uint8_t*>(stack);
  out.stack.assign(bytes, bytes + STACK_LEN);
  munmap(stack, STACK_LEN);
  return out;
}

struct Named {
  std::string name;
  Bytes bytes;
};

// found lists the secrets (of 32 bytes, none all zero) that appear anywhere in `left`.
std::vector<std::string> found(const Leftovers& left, const std::vector<Named>& secrets) {
  std::vector<std::string> out;
  for (const Named& s : secrets) {
    if (std::all_of(s.bytes.begin(), s.bytes.end(), [](uint8_t b) { return b == 0; })) {
      continue;  // a refused exchange: nothing to look for
    }
    const auto in = [&s](const Bytes& hay) {
      return memmem(hay.data(), hay.size(), s.bytes.data(), s.bytes.size()) != nullptr;
    };
    if (in(left.stack)) {
      out.push_back(s.name + " on the stack");
    }
    if (std::any_of(left.freed.begin(), left.freed.end(), in)) {
      out.push_back(s.name + " in a freed block");
    }
  }
  return out;
}

// leave_a_copy writes `secret` into its own frame and returns, leaving it there.
[[gnu::noinline]] void leave_a_copy(const uint8_t* secret) {
  volatile uint8_t on_stack[32];
  for (size_t i = 0; i < 32; ++i) {
    on_stack[i] = secret[i];
  }
  asm volatile("" : : "r"(on_stack) : "memory");
}

// The look itself: a copy left on the stack or in a freed block is found.
TEST(SecretWipe, LeftoversShowACopyLeftBehind) {
  const test::Key secret = test::random_key();
  const Leftovers left = run_and_keep_leftovers([&secret] {
    auto* on_heap = new std::array<uint8_t, 32>(secret);
    asm volatile("" : : "r"(on_heap) : "memory");  // the block is seen, so it is really made
    delete on_heap;
    leave_a_copy(secret.data());
  });
  if (test::CAN_INSPECT_FREES) {
    EXPECT_EQ(found(left, {{"copy", Bytes(secret.begin(), secret.end())}}),
              (std::vector<std::string>{"copy on the stack", "copy in a freed block"}));
  }
}

// [SECTION] Openings.

Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

Bytes derive(std::string_view context, std::span<const uint8_t> material) {
  Bytes out(32);
  blake3::derive_key(context, material, out);
  return out;
}

Bytes x25519_of(std::span<const uint8_t> secret, std::span<const uint8_t> peer) {
  Bytes out(32);
  if (crypto_scalarmult_curve25519(out.data(), secret.data(), peer.data()) != 0) {
    std::fill(out.begin(), out.end(), 0);
  }
  return out;
}

enum class Script {
  ConnectOk,          // a genuine hello, then ConnectOk
  ErrorFrame,         // a genuine hello, then an Error frame
  CloseAfterHello,    // a genuine hello, then the end of the stream
  CloseAtOnce,        // no answer at all
  ShortHello,         // a 1152-byte ServerHello
  VersionThree,       // the hello's version byte is 3
  LowOrderEphemeral,  // the server's ephemeral key is all zero
  WrongFinish,        // one finish bit flipped
};

// Peer answers each connection as its script says, with the real server's answer built for the
// psk, and keeps what it built so the test knows the keys the client derived.
class Peer {
 public:
  Peer(const test::Key& secret, const test::Key& psk, Script script) : secret_(secret), psk_(psk), script_(script) {}
  std::string address() const { return service_.address(); }

  struct Seen {
    ClientHelloBody client_hello{};
    ServerHelloBody server_hello{};
    Bytes c2s;
    Bytes s2c;
  };
  std::optional<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve(UniqueFd fd) {
    set_recv_timeout(fd.get(), 5s);
    set_send_timeout(fd.get(), 5s);
    std::array<uint8_t, 5> header{};
    ClientHelloBody hello{};
    if (script_ == Script::CloseAtOnce || !read_exact(fd.get(), header) || !read_exact(fd.get(), hello)) {
      return;
    }
    Secret<32> dh_es;
    if (!x25519::shared_secret(secret_, view_client_hello(hello).client_ephemeral_public, dh_es.bytes())) {
      return;
    }
    auto answer = build_server_hello(ServerIdentity(secret_), hello, dh_es.bytes(), psk_);
    if (!answer) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      seen_ = Seen{hello, answer->hello, bytes_of(answer->receive.key.bytes()), bytes_of(answer->send.key.bytes())};
    }
    ServerHelloBody sent = answer->hello;
    std::span<const uint8_t> body(sent);
    std::array<uint8_t, 5> sent_header = SERVER_HELLO_HEADER;
    if (script_ == Script::ShortHello) {
      sent_header[4] -= 1;
      body = body.first(SERVER_HELLO_LEN - 1);
    } else if (script_ == Script::VersionThree) {
      sent[0] = 3;
    } else if (script_ == Script::LowOrderEphemeral) {
      std::fill(sent.begin() + 1, sent.begin() + 33, 0);
    } else if (script_ == Script::WrongFinish) {
      sent[SERVER_HELLO_FINISH_OFFSET] ^= 1;
    }
    if (!write_all(fd.get(), sent_header) || !write_all(fd.get(), body) || script_ == Script::CloseAfterHello) {
      return;
    }
    TunnelSession session(std::move(answer->send), std::move(answer->receive), std::move(fd));
    if (!recv_frame(session)) {
      return;
    }
    if (script_ == Script::ConnectOk) {
      (void)send_frame(session, FrameType::ConnectOk, {});
    } else if (script_ == Script::ErrorFrame) {
      (void)send_frame(session, FrameType::Error, as_bytes("upstream connect failed"));
    }
    while (recv_frame(session)) {
    }
  }

  test::Key secret_;
  test::Key psk_;
  Script script_;
  std::mutex mutex_;
  std::optional<Seen> seen_;
  test::LoopbackService service_{[this](UniqueFd fd) { serve(std::move(fd)); }};
};

// secrets_of names every secret of one opening, from the client's draws and what the peer built.
std::vector<Named> secrets_of(const std::vector<Bytes>& draws, const test::Key& server_public, const test::Key& psk,
                              const std::optional<Peer::Seen>& seen) {
  std::vector<Named> out{{"psk", bytes_of(psk)}};
  if (draws.size() < 3) {
    ADD_FAILURE() << "the client drew " << draws.size() << " 32-byte values, not d, z and its ephemeral secret";
    return out;
  }
  const Bytes& d = draws[0];
  const Bytes& z = draws[1];
  const Bytes& ephemeral = draws[2];
  out.push_back({"d", d});
  out.push_back({"z", z});
  out.push_back({"ephemeral secret", ephemeral});
  std::array<uint8_t, mlkem768::ENCAPS_KEY_LEN> ek{};
  Bytes dk(mlkem768::EXPANDED_DECAPS_KEY_LEN);
  mlkem768::keygen_expanded(std::span<const uint8_t, 32>(d.data(), 32), std::span<const uint8_t, 32>(z.data(), 32), ek,
                            std::span<uint8_t, mlkem768::EXPANDED_DECAPS_KEY_LEN>(dk.data(), dk.size()));
  for (size_t at : {0u, 576u, 1120u}) {  // pieces of the packed secret vector
    out.push_back({"decapsulation key at " + std::to_string(at),
                   Bytes(dk.begin() + static_cast<ptrdiff_t>(at), dk.begin() + static_cast<ptrdiff_t>(at + 32))});
  }
  const Bytes dh_es = x25519_of(ephemeral, server_public);
  out.push_back({"dh_es", dh_es});
  out.push_back({"mask key", derive("KOVRA-v2-user-id-mask", dh_es)});
  Bytes mac_material = bytes_of(psk);
  mac_material.insert(mac_material.end(), dh_es.begin(), dh_es.end());
  out.push_back({"client MAC key", derive("KOVRA-v2-client-auth-key", mac_material)});
  if (!seen) {
    return out;
  }
  const Bytes dh_ee = x25519_of(ephemeral, std::span(seen->server_hello).subspan(1, 32));
  Bytes ss(32);
  mlkem768::decaps_expanded(std::span<const uint8_t, mlkem768::EXPANDED_DECAPS_KEY_LEN>(dk.data(), dk.size()),
                            std::span(seen->server_hello).subspan<33, mlkem768::CIPHERTEXT_LEN>(),
                            std::span<uint8_t, 32>(ss.data(), 32));
  blake3::Hasher transcript = start_transcript(server_public);
  transcript.update(seen->client_hello);
  transcript.update(std::span(seen->server_hello).first(SERVER_HELLO_FINISH_OFFSET));
  Bytes material = dh_ee;
  for (const Bytes& part : {dh_es, ss, bytes_of(psk)}) {
    material.insert(material.end(), part.begin(), part.end());
  }
  material.resize(material.size() + 32);
  transcript.finalize(std::span(material).last(32));
  out.push_back({"dh_ee", dh_ee});
  out.push_back({"ss", ss});
  out.push_back({"master key", derive("KOVRA-v2-master-key", material)});
  out.push_back({"c2s key", seen->c2s});
  out.push_back({"s2c key", seen->s2c});
  return out;
}

TEST(SecretWipe, NoSecretOfAnOpeningOutlivesItOnAnyPath) {
  ASSERT_TRUE(g_noting_installed);
  const test::Key server_secret = test::random_key();
  test::Key server_public{};
  x25519::public_key(server_secret, server_public);
  const test::Key psk = test::random_key();
  const test::Key low_order{};  // all zero: dh_es would be too
  const std::string huge_host(16380, 'h');

  const struct {
    const char* what;
    Script script;
    const std::string* host;  // the default target when null
    const test::Key* server_key;
    std::optional<TunnelError::Kind> error;
  } kCases[] = {
      {"ConnectOk", Script::ConnectOk, nullptr, nullptr, std::nullopt},
      {"Error frame", Script::ErrorFrame, nullptr, nullptr, TunnelError::Kind::Remote},
      {"closed after the ServerHello", Script::CloseAfterHello, nullptr, nullptr, TunnelError::Kind::Io},
      {"Connect too large", Script::ConnectOk, &huge_host, nullptr, TunnelError::Kind::Crypto},
      {"closed before answering", Script::CloseAtOnce, nullptr, nullptr, TunnelError::Kind::Io},
      {"1152-byte ServerHello", Script::ShortHello, nullptr, nullptr, TunnelError::Kind::InvalidRecordHeader},
      {"version 3", Script::VersionThree, nullptr, nullptr, TunnelError::Kind::Crypto},
      {"low-order server ephemeral", Script::LowOrderEphemeral, nullptr, nullptr, TunnelError::Kind::Crypto},
      {"wrong finish", Script::WrongFinish, nullptr, nullptr, TunnelError::Kind::Crypto},
      {"low-order server key", Script::CloseAtOnce, nullptr, &low_order, TunnelError::Kind::Crypto},
  };
  // The first run of each path is not looked at: the dynamic linker's first call of a library
  // function saves the vector registers, with whatever key they held, on the caller's stack.
  for (const bool look : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.what);
      Peer peer(server_secret, psk, c.script);
      const std::string address = peer.address();
      const std::string& host = c.host != nullptr ? *c.host : std::string("127.0.0.1");
      const test::Key& key = c.server_key != nullptr ? *c.server_key : server_public;
      std::optional<TunnelError::Kind> error;
      const Leftovers left = run_and_keep_leftovers([&] {
        TunnelClientOptions options;
        options.io_timeout = 2s;
        auto r = open_tunnel(address, key, psk, as_bytes(host), 80, options);
        if (r.ok()) {
          EXPECT_TRUE(send_frame(*r, FrameType::Data, as_bytes("one frame")).ok());
        } else {
          error = r.error().kind();
        }
      });
      ASSERT_EQ(error, c.error);
      if (look && test::CAN_INSPECT_FREES) {
        EXPECT_EQ(found(left, secrets_of(left.draws, key, psk, peer.seen())), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace kovra
