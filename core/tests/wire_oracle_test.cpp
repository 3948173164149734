// The traffic keys as an outside party derives them. A tap between the real client and the real
// server keeps both directions of one tunnel; from what it saw and the secrets the test holds
// (the client's key share and the psk), b3sum derives the keys and OpenSSL's X25519 and
// ChaCha20-Poly1305 stand in for the project's own. Each side's first record must open under the
// key of its own direction, so two ends that agree with each other on the wrong key still fail.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/crypto/mlkem768.hpp"
#include "kovra/tunnel/client/tunnel_client.hpp"
#include "support/b3sum.hpp"
#include "support/records.hpp"
#include "support/tunnel_harness.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Tap relays each connection to 127.0.0.1:`target` and keeps what passed each way.
class Tap {
 public:
  explicit Tap(uint16_t target) : target_(target) {}
  std::string address() const { return service_.address(); }
  Bytes up() {
    std::lock_guard lock(mutex_);
    return up_;
  }
  Bytes down() {
    std::lock_guard lock(mutex_);
    return down_;
  }

 private:
  void copy(int from, int to, Bytes& kept) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = recv_some(from, buf);
      if (!n || *n == 0) {
        break;
      }
      {
        std::lock_guard lock(mutex_);
        kept.insert(kept.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      if (!write_all(to, std::span<const uint8_t>(buf.data(), *n))) {
        break;
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  void relay(UniqueFd client) {
    set_recv_timeout(client.get(), 5s);
    set_send_timeout(client.get(), 5s);
    UniqueFd server = test::connect_loopback(target_);
    JoinableThread up([&] { copy(client.get(), server.get(), up_); });
    copy(server.get(), client.get(), down_);
    ::shutdown(client.get(), SHUT_RDWR);
    up.join();
  }

  uint16_t target_;
  std::mutex mutex_;
  Bytes up_;
  Bytes down_;
  test::LoopbackService service_{[this](UniqueFd fd) { relay(std::move(fd)); }};
};

// x25519 is OpenSSL's Diffie-Hellman of a raw secret with a raw public key.
Bytes x25519(std::span<const uint8_t> secret, std::span<const uint8_t> peer_public) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  Bytes out(32);
  size_t len = out.size();
  const bool ok = own != nullptr && peer != nullptr && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EXPECT_TRUE(ok && len == 32) << "OpenSSL X25519 failed";
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return out;
}

// open_first_record opens a data record sealed as the first of its direction (epoch 0, counter
// 0), or returns nothing when the tag does not verify under `key`.
std::optional<Bytes> open_first_record(std::span<const uint8_t> key, std::span<const uint8_t> header,
                                       std::span<const uint8_t> body) {
  Bytes plain;
  if (key.size() != 32 || !test::oracle_open(key.first<32>(), 0, 0, header, body, plain)) {
    return std::nullopt;
  }
  return plain;
}

// B3sum derives with the b3sum program, over inputs it is handed in files.
class B3sum {
 public:
  explicit B3sum(std::string program) : program_(std::move(program)) {}
  Bytes hash(std::span<const uint8_t> input) { return run("", input); }
  Bytes derive_key(const std::string& context, std::span<const uint8_t> material) {
    return run("--derive-key '" + context + "' ", material);
  }
  Bytes keyed_hash(std::span<const uint8_t> key, std::span<const uint8_t> input) {
    const std::string key_file = dir_.write("key-" + std::to_string(files_++), key);
    return run("--keyed < '" + key_file + "' ", input);
  }

 private:
  Bytes run(const std::string& options, std::span<const uint8_t> input) {
    const std::string file = dir_.write("input-" + std::to_string(files_++), input);
    return test::unhex(test::run_b3sum(program_, options + "'" + file + "'"));
  }
  std::string program_;
  test::TempDir dir_;
  int files_ = 0;
};

// Record is one record cut from a tapped stream: its header and body.
struct Record {
  std::span<const uint8_t> header;
  std::span<const uint8_t> body;
};

std::optional<Record> record_at(const Bytes& stream, size_t at) {
  if (stream.size() < at + 5) {
    return std::nullopt;
  }
  const size_t len = static_cast<size_t>(stream[at + 3]) << 8 | stream[at + 4];
  if (stream.size() < at + 5 + len) {
    return std::nullopt;
  }
  return Record{std::span(stream).subspan(at, 5), std::span(stream).subspan(at + 5, len)};
}

TEST(WireOracle, FirstRecordOfEachSideOpensUnderItsDirectionsKeyFromB3sum) {
  const auto program = test::find_program("b3sum");
  ASSERT_TRUE(program.has_value()) << "b3sum is not installed (scripts/install-deps.sh installs it)";
  B3sum b3sum(*program);

  const test::Key psk = test::random_key();
  test::LoopbackService echo(test::echo_connection);
  test::ServerSetup setup;
  setup.users.push_back(test::make_user("alice", psk));
  test::TestServer server(std::move(setup));
  Tap tap(server.port);

  // The client's key share is made here, so the test holds its secrets.
  TunnelClientOptions options;
  options.io_timeout = 5s;
  options.key_shares = std::make_shared<ClientKeySharePool>(1);
  auto share = ClientKeyShare::generate(server.public_key);
  ASSERT_TRUE(share.ok());
  const Bytes ephemeral_secret(share->ephemeral_secret.bytes().begin(), share->ephemeral_secret.bytes().end());
  const Bytes decaps_key(share->decaps_key.bytes().begin(), share->decaps_key.bytes().end());
  ASSERT_TRUE(options.key_shares->top_up([&] { return std::optional<ClientKeyShare>(std::move(*share)); }));

  const std::string host = "127.0.0.1";
  const uint16_t port = echo.port();
  {
    auto session = open_tunnel(tap.address(), server.public_key, psk, as_bytes(host), port, options);
    ASSERT_TRUE(session.ok()) << session.error().display_text();
  }
  // Both first records passed the tap before the opening could succeed.
  const Bytes up = tap.up();
  const Bytes down = tap.down();
  const auto client_hello = record_at(up, 0);
  const auto server_hello = record_at(down, 0);
  ASSERT_TRUE(client_hello && server_hello);
  ASSERT_EQ(test::hex(client_hello->header), "16030104f9");
  ASSERT_EQ(test::hex(server_hello->header), "1603030481");
  const auto client_first = record_at(up, 5 + client_hello->body.size());
  const auto server_first = record_at(down, 5 + server_hello->body.size());
  ASSERT_TRUE(client_first && server_first);

  // The key schedule from the wire: X25519 by OpenSSL, ML-KEM by the project (no packaged
  // implementation exists here; its own vector tests check it), every BLAKE3 step by b3sum.
  const auto ch = client_hello->body;
  const auto sh = server_hello->body;
  const Bytes dh_es = x25519(ephemeral_secret, server.public_key);
  const Bytes dh_ee = x25519(ephemeral_secret, sh.subspan(1, 32));
  std::array<uint8_t, 32> ss{};
  mlkem768::decaps_expanded(
      std::span<const uint8_t, mlkem768::EXPANDED_DECAPS_KEY_LEN>(decaps_key.data(), decaps_key.size()),
      sh.subspan<33, mlkem768::CIPHERTEXT_LEN>(), ss);
  const std::string protocol_id = "KOVRA-v2|X25519-MLKEM768-ChaCha20Poly1305-BLAKE3";
  const Bytes transcript_hash = b3sum.hash(join({as_bytes(protocol_id), server.public_key, ch, sh.first(1121)}));
  const Bytes master = b3sum.derive_key("KOVRA-v2-master-key", join({dh_ee, dh_es, ss, psk, transcript_hash}));
  const Bytes c2s = b3sum.derive_key("KOVRA-v2-c2s-aead-key", master);
  const Bytes s2c = b3sum.derive_key("KOVRA-v2-s2c-aead-key", master);
  ASSERT_EQ(c2s.size(), 32u);
  ASSERT_EQ(s2c.size(), 32u);
  // The finish proves the oracle followed the same schedule as the server.
  EXPECT_EQ(test::hex(b3sum.keyed_hash(master, as_bytes("KOVRA-v2-server-finish"))), test::hex(sh.subspan(1121, 32)));

  // Client to server: the Connect frame, port then host.
  const auto connect = open_first_record(c2s, client_first->header, client_first->body);
  ASSERT_TRUE(connect.has_value()) << "the client's first record does not open under c2s";
  // Laid out here rather than by the product's encoder, so the oracle stays outside it.
  Bytes payload{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  payload.insert(payload.end(), host.begin(), host.end());
  ASSERT_GE(connect->size(), 3 + payload.size());
  EXPECT_EQ((*connect)[0], 1);  // Connect
  EXPECT_EQ(((*connect)[1] << 8) | (*connect)[2], static_cast<int>(payload.size()));
  EXPECT_EQ(test::hex(std::span(*connect).subspan(3, payload.size())), test::hex(payload));
  EXPECT_FALSE(open_first_record(s2c, client_first->header, client_first->body).has_value());

  // Server to client: the empty ConnectOk frame.
  const auto connect_ok = open_first_record(s2c, server_first->header, server_first->body);
  ASSERT_TRUE(connect_ok.has_value()) << "the server's first record does not open under s2c";
  ASSERT_GE(connect_ok->size(), 3u);
  EXPECT_EQ(test::hex(std::span(*connect_ok).first(3)), "020000");
  EXPECT_FALSE(open_first_record(c2s, server_first->header, server_first->body).has_value());
}

}  // namespace
}  // namespace kovra
