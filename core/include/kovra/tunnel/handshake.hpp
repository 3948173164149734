#pragma once
// The hybrid handshake: ClientHello and ServerHello layouts, the derived values, the transcript
// and the key schedule, for both sides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kovra/crypto/blake3.hpp"
#include "kovra/crypto/crypto_error.hpp"
#include "kovra/crypto/mlkem768.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/result.hpp"
#include "kovra/transport/record.hpp"
#include "kovra/transport/session.hpp"
#include "kovra/transport/tunnel_error.hpp"
#include "kovra/tunnel/ready_pool.hpp"

namespace kovra {

inline constexpr uint8_t PROTOCOL_VERSION = 2;
inline constexpr size_t CLIENT_HELLO_LEN = 1273;
inline constexpr size_t CLIENT_HELLO_MAC_OFFSET = 1241;
inline constexpr size_t SERVER_HELLO_LEN = 1153;
inline constexpr size_t SERVER_HELLO_FINISH_OFFSET = 1121;
// Each hello travels as one handshake record; a ClientHello's record says version 3.1.
inline constexpr std::array<uint8_t, RECORD_HEADER_LEN> CLIENT_HELLO_HEADER =
    record_header(CONTENT_TYPE_HANDSHAKE, CLIENT_HELLO_LEN, RECORD_VERSION_MINOR_HELLO);
inline constexpr std::array<uint8_t, RECORD_HEADER_LEN> SERVER_HELLO_HEADER =
    record_header(CONTENT_TYPE_HANDSHAKE, SERVER_HELLO_LEN);
inline constexpr size_t CLIENT_HELLO_RECORD_LEN = RECORD_HEADER_LEN + CLIENT_HELLO_LEN;
inline constexpr size_t USER_TAG_LEN = 16;
inline constexpr std::string_view PROTOCOL_ID = "KOVRA-v2|X25519-MLKEM768-ChaCha20Poly1305-BLAKE3";

using UserTag = std::array<uint8_t, USER_TAG_LEN>;
using ClientHelloBody = std::array<uint8_t, CLIENT_HELLO_LEN>;
using ServerHelloBody = std::array<uint8_t, SERVER_HELLO_LEN>;
using ClientHelloRecord = std::array<uint8_t, CLIENT_HELLO_RECORD_LEN>;

// SessionKeys is the key schedule's result; all three values wipe themselves.
struct SessionKeys {
  Secret<32> c2s_key;
  Secret<32> s2c_key;
  Secret<32> server_finish;
};

// Field views into a ClientHello body (offsets of the wire layout).
struct ClientHelloView {
  uint8_t version;
  uint64_t timestamp;
  std::span<const uint8_t, 32> client_ephemeral_public;
  std::span<const uint8_t, USER_TAG_LEN> masked_user_id;
  std::span<const uint8_t, mlkem768::ENCAPS_KEY_LEN> encapsulation_key;
  std::span<const uint8_t, 32> client_mac;
};
ClientHelloView view_client_hello(std::span<const uint8_t, CLIENT_HELLO_LEN> body);

UserTag user_tag(std::span<const uint8_t, 32> psk);
UserTag tag_mask(std::span<const uint8_t, 32> dh_es, std::span<const uint8_t, 32> client_ephemeral_public);
UserTag masked_user_id(const UserTag& tag, const UserTag& mask);  // byte-wise XOR, both ways

// client_auth_mac is the keyed hash over the first 1241 body bytes.
std::array<uint8_t, 32> client_auth_mac(std::span<const uint8_t, 32> psk, std::span<const uint8_t, 32> dh_es,
                                        std::span<const uint8_t, CLIENT_HELLO_LEN> body);

// start_transcript returns a hasher that has taken the protocol id and the server static key.
blake3::Hasher start_transcript(std::span<const uint8_t, 32> server_static_public);

SessionKeys derive_session_keys(std::span<const uint8_t, 32> dh_ee, std::span<const uint8_t, 32> dh_es,
                                std::span<const uint8_t, 32> ss, std::span<const uint8_t, 32> psk,
                                std::span<const uint8_t, 32> transcript_hash);

// check_encapsulation_key is the modulus check of the client's ML-KEM key.
inline bool check_encapsulation_key(std::span<const uint8_t, mlkem768::ENCAPS_KEY_LEN> ek) {
  return mlkem768::check_encapsulation_key(ek);
}

// ClientKeyShare is the fresh client material of one handshake: the ML-KEM key pair, the
// ephemeral X25519 pair and dh_es towards one server key. It needs nothing from the server but
// that key, so it can be made before a stream asks for it, which takes the client's costliest
// steps out of the stream's setup. It serves one handshake; its secrets wipe themselves.
struct ClientKeyShare {
  // generate draws d, z and the ephemeral secret, in that order, and computes the rest; an
  // all-zero dh_es (a low-order server key) is NonContributory.
  static Result<ClientKeyShare, CryptoError> generate(std::span<const uint8_t, 32> server_static_public);

  std::array<uint8_t, 32> server_static_public{};
  std::array<uint8_t, mlkem768::ENCAPS_KEY_LEN> encapsulation_key{};
  // The expanded form: the client decapsulates with the matrix keygen sampled already. It lives
  // on the heap, so a share moves cheaply and the stacks of long-lived stream threads stay short.
  SecretBuffer decaps_key;
  Secret<32> ephemeral_secret;
  std::array<uint8_t, 32> ephemeral_public{};
  Secret<32> dh_es;
};

using ClientKeySharePool = ReadyPool<ClientKeyShare>;

// ClientPending is the client between sending its hello and checking the answer. It owns the
// secrets of that window and wipes them when it ends, whichever way.
class ClientPending {
 public:
  // start builds the hello for `psk` towards `server_static_public` at `timestamp`, or fails
  // with NonContributory (an all-zero dh_es) before anything could be sent.
  static Result<ClientPending, CryptoError> start(std::span<const uint8_t, 32> server_static_public,
                                                  std::span<const uint8_t, 32> psk, uint64_t timestamp);
  // start with a share made earlier; the share's server key is the one the hello is for.
  static Result<ClientPending, CryptoError> start(ClientKeyShare share, std::span<const uint8_t, 32> psk,
                                                  uint64_t timestamp);
  const ClientHelloBody& hello() const { return hello_; }
  // finish checks a 1153-byte ServerHello body and returns the client's send and receive
  // states (c2s, s2c), or UnsupportedVersion, NonContributory or AuthenticationFailed. It is
  // called once: whatever the outcome, the pending secrets are wiped before it returns.
  Result<std::pair<CipherState, CipherState>, CryptoError> finish(
      std::span<const uint8_t, SERVER_HELLO_LEN> server_hello);

 private:
  ClientPending() = default;
  ClientHelloBody hello_{};
  blake3::Hasher transcript_;
  ClientKeyShare share_;
  Secret<32> psk_;
};

// ServerAnswer is what the server sends and keeps after a ClientHello passed its checks.
struct ServerAnswer {
  ServerHelloBody hello{};
  CipherState send;     // s2c
  CipherState receive;  // c2s
};

// ServerIdentity is the server's static key pair. Its public half enters every transcript, so a
// server run computes it once rather than once per handshake.
struct ServerIdentity {
  explicit ServerIdentity(std::span<const uint8_t, 32> server_secret);
  Secret<32> secret;
  std::array<uint8_t, 32> public_key{};
};

// ServerEphemeral is the server's ephemeral X25519 pair for one handshake. It depends on
// nothing the client sends, so a server makes it while waiting for connections.
struct ServerEphemeral {
  static ServerEphemeral generate();
  Secret<32> secret;
  std::array<uint8_t, 32> public_key{};
};

using ServerEphemeralPool = ReadyPool<ServerEphemeral>;

// build_server_hello runs the server's side once the checks up to the MAC passed: the
// encapsulation-key check, encapsulation, the ephemeral exchange and the key schedule. Failures:
// InvalidPublicKey, NonContributory. The ephemeral pair is used for this answer only.
Result<ServerAnswer, CryptoError> build_server_hello(const ServerIdentity& server,
                                                     std::span<const uint8_t, CLIENT_HELLO_LEN> client_hello,
                                                     std::span<const uint8_t, 32> dh_es,
                                                     std::span<const uint8_t, 32> psk,
                                                     ServerEphemeral ephemeral = ServerEphemeral::generate());

// The hellos as records on the wire.

// client_hello_record is a ClientHello with its header in front, as a client sends it and as a
// server replays it to its fallback.
ClientHelloRecord client_hello_record(std::span<const uint8_t, CLIENT_HELLO_LEN> body);

// is_client_hello_header accepts the header of a ClientHello record, with version 3.1 or 3.3.
bool is_client_hello_header(std::span<const uint8_t, RECORD_HEADER_LEN> header);

// write_client_hello and write_server_hello send a hello as one record.
TunnelStatus write_client_hello(int fd, std::span<const uint8_t, CLIENT_HELLO_LEN> body);
TunnelStatus write_server_hello(int fd, std::span<const uint8_t, SERVER_HELLO_LEN> body);

// read_server_hello reads one handshake record of exactly a ServerHello's length into `body`;
// any other record is InvalidRecordHeader, a failed read Io.
TunnelStatus read_server_hello(int fd, ServerHelloBody& body);

}  // namespace kovra
