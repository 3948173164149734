#include "kovra/tunnel/handshake.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/byte_reader.hpp"

namespace kovra {
namespace {

constexpr std::string_view USER_TAG_CONTEXT = "KOVRA-v2-user-id-tag";
constexpr std::string_view USER_MASK_CONTEXT = "KOVRA-v2-user-id-mask";
constexpr std::string_view CLIENT_AUTH_CONTEXT = "KOVRA-v2-client-auth-key";
constexpr std::string_view MASTER_KEY_CONTEXT = "KOVRA-v2-master-key";
constexpr std::string_view C2S_KEY_CONTEXT = "KOVRA-v2-c2s-aead-key";
constexpr std::string_view S2C_KEY_CONTEXT = "KOVRA-v2-s2c-aead-key";
constexpr std::string_view SERVER_FINISH_LABEL = "KOVRA-v2-server-finish";

// ClientHello field offsets.
constexpr size_t CH_VERSION = 0;
constexpr size_t CH_TIMESTAMP = 1;
constexpr size_t CH_EPHEMERAL = 9;
constexpr size_t CH_MASKED_ID = 41;
constexpr size_t CH_ENCAPS_KEY = 57;
static_assert(CH_ENCAPS_KEY + mlkem768::ENCAPS_KEY_LEN == CLIENT_HELLO_MAC_OFFSET);
static_assert(CLIENT_HELLO_MAC_OFFSET + 32 == CLIENT_HELLO_LEN);

// ServerHello field offsets.
constexpr size_t SH_VERSION = 0;
constexpr size_t SH_EPHEMERAL = 1;
constexpr size_t SH_CIPHERTEXT = 33;
static_assert(SH_CIPHERTEXT + mlkem768::CIPHERTEXT_LEN == SERVER_HELLO_FINISH_OFFSET);
static_assert(SERVER_HELLO_FINISH_OFFSET + 32 == SERVER_HELLO_LEN);

CryptoError crypto(CryptoErrorKind kind) { return CryptoError{kind}; }

}  // namespace

ClientHelloView view_client_hello(std::span<const uint8_t, CLIENT_HELLO_LEN> body) {
  uint64_t timestamp = 0;
  for (uint8_t b : body.subspan<CH_TIMESTAMP, 8>()) {
    timestamp = (timestamp << 8) | b;
  }
  return ClientHelloView{
      body[CH_VERSION],
      timestamp,
      body.subspan<CH_EPHEMERAL, 32>(),
      body.subspan<CH_MASKED_ID, USER_TAG_LEN>(),
      body.subspan<CH_ENCAPS_KEY, mlkem768::ENCAPS_KEY_LEN>(),
      body.subspan<CLIENT_HELLO_MAC_OFFSET, 32>(),
  };
}

UserTag user_tag(std::span<const uint8_t, 32> psk) {
  // A 16-byte BLAKE3 output is the prefix of the 32-byte one.
  UserTag tag{};
  blake3::derive_key(USER_TAG_CONTEXT, psk, tag);
  return tag;
}

UserTag tag_mask(std::span<const uint8_t, 32> dh_es, std::span<const uint8_t, 32> client_ephemeral_public) {
  Secret<32> mask_key;
  blake3::derive_key(USER_MASK_CONTEXT, dh_es, mask_key.bytes());
  UserTag mask{};
  blake3::keyed_hash(mask_key.bytes(), client_ephemeral_public, mask);
  mask_key.wipe();
  return mask;
}

UserTag masked_user_id(const UserTag& tag, const UserTag& mask) {
  UserTag out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = tag[i] ^ mask[i];
  }
  return out;
}

std::array<uint8_t, 32> client_auth_mac(std::span<const uint8_t, 32> psk, std::span<const uint8_t, 32> dh_es,
                                        std::span<const uint8_t, CLIENT_HELLO_LEN> body) {
  Secret<64> material;
  std::copy(psk.begin(), psk.end(), material.data());
  std::copy(dh_es.begin(), dh_es.end(), material.data() + 32);
  Secret<32> mac_key;
  blake3::derive_key(CLIENT_AUTH_CONTEXT, material.bytes(), mac_key.bytes());
  material.wipe();
  auto mac = blake3::keyed_hash(mac_key.bytes(), body.first<CLIENT_HELLO_MAC_OFFSET>());
  mac_key.wipe();
  return mac;
}

blake3::Hasher start_transcript(std::span<const uint8_t, 32> server_static_public) {
  blake3::Hasher transcript;
  transcript.update(as_bytes(PROTOCOL_ID));
  transcript.update(server_static_public);
  return transcript;
}

SessionKeys derive_session_keys(std::span<const uint8_t, 32> dh_ee, std::span<const uint8_t, 32> dh_es,
                                std::span<const uint8_t, 32> ss, std::span<const uint8_t, 32> psk,
                                std::span<const uint8_t, 32> transcript_hash) {
  Secret<160> material;
  uint8_t* at = material.data();
  for (auto part : {dh_ee, dh_es, ss, psk, transcript_hash}) {
    at = std::copy(part.begin(), part.end(), at);
  }
  Secret<32> master;
  blake3::derive_key(MASTER_KEY_CONTEXT, material.bytes(), master.bytes());
  material.wipe();

  SessionKeys keys;
  blake3::derive_key(C2S_KEY_CONTEXT, master.bytes(), keys.c2s_key.bytes());
  blake3::derive_key(S2C_KEY_CONTEXT, master.bytes(), keys.s2c_key.bytes());
  blake3::keyed_hash(master.bytes(), as_bytes(SERVER_FINISH_LABEL), keys.server_finish.bytes());
  master.wipe();
  return keys;
}

Result<ClientKeyShare, CryptoError> ClientKeyShare::generate(std::span<const uint8_t, 32> server_static_public) {
  ClientKeyShare share;
  std::copy(server_static_public.begin(), server_static_public.end(), share.server_static_public.begin());

  // Fresh randomness, in this order: d, z, the ephemeral secret.
  Secret<mlkem768::SEED_LEN> d;
  Secret<mlkem768::SEED_LEN> z;
  random_bytes(d.bytes());
  random_bytes(z.bytes());
  random_bytes(share.ephemeral_secret.bytes());

  share.decaps_key = SecretBuffer(mlkem768::EXPANDED_DECAPS_KEY_LEN);
  mlkem768::keygen_expanded(d.bytes(), z.bytes(), share.encapsulation_key,
                            share.decaps_key.bytes().first<mlkem768::EXPANDED_DECAPS_KEY_LEN>());
  d.wipe();
  z.wipe();

  // A low-order server key gives an all-zero dh_es, which would let anyone compute the MAC key
  // from the psk alone: refuse before anything can be sent.
  x25519::public_key(share.ephemeral_secret.bytes(), share.ephemeral_public);
  if (!x25519::shared_secret(share.ephemeral_secret.bytes(), server_static_public, share.dh_es.bytes())) {
    return Err{crypto(CryptoErrorKind::NonContributory)};
  }
  return share;
}

Result<ClientPending, CryptoError> ClientPending::start(std::span<const uint8_t, 32> server_static_public,
                                                        std::span<const uint8_t, 32> psk, uint64_t timestamp) {
  auto share = ClientKeyShare::generate(server_static_public);
  if (!share) {
    return Err{share.error()};
  }
  return start(std::move(*share), psk, timestamp);
}

Result<ClientPending, CryptoError> ClientPending::start(ClientKeyShare share, std::span<const uint8_t, 32> psk,
                                                        uint64_t timestamp) {
  // Every secret below is a Secret or a member of `pending`, so each return wipes them.
  ClientPending pending;
  pending.share_ = std::move(share);
  const ClientKeyShare& keys = pending.share_;
  std::span<uint8_t, CLIENT_HELLO_LEN> hello(pending.hello_);

  // The user tag, masked with a value only this connection's dh_es gives.
  UserTag masked = masked_user_id(user_tag(psk), tag_mask(keys.dh_es.bytes(), keys.ephemeral_public));

  // The fields, then the MAC over everything before it.
  hello[CH_VERSION] = PROTOCOL_VERSION;
  for (size_t i = 0; i < 8; ++i) {
    hello[CH_TIMESTAMP + i] = static_cast<uint8_t>(timestamp >> (56 - 8 * i));
  }
  std::copy(keys.ephemeral_public.begin(), keys.ephemeral_public.end(), hello.begin() + CH_EPHEMERAL);
  std::copy(masked.begin(), masked.end(), hello.begin() + CH_MASKED_ID);
  std::copy(keys.encapsulation_key.begin(), keys.encapsulation_key.end(), hello.begin() + CH_ENCAPS_KEY);
  auto mac = client_auth_mac(psk, keys.dh_es.bytes(), hello);
  std::copy(mac.begin(), mac.end(), hello.begin() + CLIENT_HELLO_MAC_OFFSET);

  // The transcript so far: protocol id, server static key, the whole hello.
  pending.transcript_ = start_transcript(keys.server_static_public);
  pending.transcript_.update(hello);
  pending.psk_ = Secret<32>(psk);
  return pending;
}

Result<std::pair<CipherState, CipherState>, CryptoError> ClientPending::finish(
    std::span<const uint8_t, SERVER_HELLO_LEN> server_hello) {
  // The pending secrets serve this one answer: they are wiped on the way out, whatever it was.
  struct WipeOnExit {
    ClientPending& pending;
    ~WipeOnExit() {
      wipe(pending.share_.decaps_key.bytes());
      pending.share_.ephemeral_secret.wipe();
      pending.psk_.wipe();
      pending.share_.dh_es.wipe();
    }
  } wipe_on_exit{*this};

  // 1. Version.
  if (server_hello[SH_VERSION] != PROTOCOL_VERSION) {
    return Err{CryptoError::unsupported_version(server_hello[SH_VERSION])};
  }

  // 2. Transcript: everything of the ServerHello before its finish.
  transcript_.update(server_hello.first<SERVER_HELLO_FINISH_OFFSET>());
  Secret<32> transcript_hash;
  transcript_.finalize(transcript_hash.bytes());

  // 3. dh_ee.
  Secret<32> dh_ee;
  if (!x25519::shared_secret(share_.ephemeral_secret.bytes(), server_hello.subspan<SH_EPHEMERAL, 32>(),
                             dh_ee.bytes())) {
    return Err{crypto(CryptoErrorKind::NonContributory)};
  }

  // 4. ss. A damaged ciphertext decapsulates to an unrelated key, caught by the finish below.
  Secret<32> ss;
  mlkem768::decaps_expanded(share_.decaps_key.bytes().first<mlkem768::EXPANDED_DECAPS_KEY_LEN>(),
                            server_hello.subspan<SH_CIPHERTEXT, mlkem768::CIPHERTEXT_LEN>(), ss.bytes());

  // 5. Key schedule.
  SessionKeys keys =
      derive_session_keys(dh_ee.bytes(), share_.dh_es.bytes(), ss.bytes(), psk_.bytes(), transcript_hash.bytes());
  dh_ee.wipe();
  ss.wipe();

  // 6. The server proves the static secret and the psk; `keys` wipes itself if it does not.
  auto received_finish = server_hello.subspan<SERVER_HELLO_FINISH_OFFSET, 32>();
  if (sodium_memcmp(keys.server_finish.data(), received_finish.data(), 32) != 0) {
    return Err{crypto(CryptoErrorKind::AuthenticationFailed)};
  }

  // 7. The client sends with c2s and receives with s2c.
  return std::pair<CipherState, CipherState>(CipherState(keys.c2s_key.bytes()), CipherState(keys.s2c_key.bytes()));
}

ServerIdentity::ServerIdentity(std::span<const uint8_t, 32> server_secret) : secret(server_secret) {
  x25519::public_key(secret.bytes(), public_key);
}

ServerEphemeral ServerEphemeral::generate() {
  ServerEphemeral out;
  random_bytes(out.secret.bytes());
  x25519::public_key(out.secret.bytes(), out.public_key);
  return out;
}

Result<ServerAnswer, CryptoError> build_server_hello(const ServerIdentity& server,
                                                     std::span<const uint8_t, CLIENT_HELLO_LEN> client_hello,
                                                     std::span<const uint8_t, 32> dh_es,
                                                     std::span<const uint8_t, 32> psk, ServerEphemeral ephemeral) {
  ClientHelloView client = view_client_hello(client_hello);
  ServerHelloBody hello{};
  std::span<uint8_t, SERVER_HELLO_LEN> out(hello);

  // 1. A key with out-of-range coefficients is not an ML-KEM key at all.
  if (!check_encapsulation_key(client.encapsulation_key)) {
    return Err{crypto(CryptoErrorKind::InvalidPublicKey)};
  }

  // 2. Encapsulate with fresh m; the ciphertext goes straight into its field.
  Secret<mlkem768::SEED_LEN> m;
  random_bytes(m.bytes());
  Secret<32> ss;
  mlkem768::encaps(client.encapsulation_key, m.bytes(), out.subspan<SH_CIPHERTEXT, mlkem768::CIPHERTEXT_LEN>(),
                   ss.bytes());
  m.wipe();

  // 3. The server's ephemeral exchange.
  std::copy(ephemeral.public_key.begin(), ephemeral.public_key.end(), out.begin() + SH_EPHEMERAL);
  Secret<32> dh_ee;
  bool contributory = x25519::shared_secret(ephemeral.secret.bytes(), client.client_ephemeral_public, dh_ee.bytes());
  ephemeral.secret.wipe();
  if (!contributory) {
    return Err{crypto(CryptoErrorKind::NonContributory)};
  }

  // 4. Transcript over the server's own static key, the ClientHello and this hello so far.
  out[SH_VERSION] = PROTOCOL_VERSION;
  blake3::Hasher transcript = start_transcript(server.public_key);
  transcript.update(client_hello);
  transcript.update(out.first<SERVER_HELLO_FINISH_OFFSET>());
  Secret<32> transcript_hash;
  transcript.finalize(transcript_hash.bytes());

  // 5. Key schedule and finish; the server sends with s2c and receives with c2s.
  SessionKeys keys = derive_session_keys(dh_ee.bytes(), dh_es, ss.bytes(), psk, transcript_hash.bytes());
  dh_ee.wipe();
  ss.wipe();
  std::copy(keys.server_finish.bytes().begin(), keys.server_finish.bytes().end(),
            out.begin() + SERVER_HELLO_FINISH_OFFSET);
  return ServerAnswer{hello, CipherState(keys.s2c_key.bytes()), CipherState(keys.c2s_key.bytes())};
}

ClientHelloRecord client_hello_record(std::span<const uint8_t, CLIENT_HELLO_LEN> body) {
  ClientHelloRecord record{};
  ByteWriter w(record);
  w.write_bytes(CLIENT_HELLO_HEADER);
  w.write_bytes(body);
  return record;
}

bool is_client_hello_header(std::span<const uint8_t, RECORD_HEADER_LEN> header) {
  auto len = check_record_header(header, CONTENT_TYPE_HANDSHAKE, CLIENT_HELLO_LEN);
  return len && *len == CLIENT_HELLO_LEN;
}

TunnelStatus write_client_hello(int fd, std::span<const uint8_t, CLIENT_HELLO_LEN> body) {
  return write_record(fd, CLIENT_HELLO_HEADER, body);
}

TunnelStatus write_server_hello(int fd, std::span<const uint8_t, SERVER_HELLO_LEN> body) {
  return write_record(fd, SERVER_HELLO_HEADER, body);
}

TunnelStatus read_server_hello(int fd, ServerHelloBody& body) {
  std::array<uint8_t, RECORD_HEADER_LEN> header{};
  std::vector<uint8_t> received;
  received.reserve(SERVER_HELLO_LEN);
  if (auto s = read_record(fd, CONTENT_TYPE_HANDSHAKE, SERVER_HELLO_LEN, header, received); !s) {
    return s;
  }
  if (received.size() != SERVER_HELLO_LEN) {
    return Err{TunnelError::invalid_record_header()};
  }
  std::copy(received.begin(), received.end(), body.begin());
  return OK;
}

}  // namespace kovra
