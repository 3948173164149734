// The hybrid handshake end to end over a socket pair, its fixed values against b3sum, and the
// failures a tampered or hostile peer produces.

#include "kovra/tunnel/handshake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/tunnel/frame_payloads.hpp"
#include "support/hex.hpp"
#include "support/keys.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

using test::hex;
using test::random_key;
using test::unhex;

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> out{};
  out.fill(b);
  return out;
}

// Each object is a separate server with a fresh random secret.
struct ServerKeys {
  std::array<uint8_t, 32> secret = random_key();
  // Members are initialised in the order they are declared, so secret must stay above this one:
  // the lambda reads it to work out the public half.
  std::array<uint8_t, 32> public_key = [this] {
    std::array<uint8_t, 32> pub{};
    x25519::public_key(secret, pub);
    return pub;
  }();
};

// What the server does with a ClientHello before it answers: recover dh_es and the user tag,
// check the MAC, then build its hello.
struct ServerView {
  UserTag tag{};
  bool mac_ok = false;
  // Holds an error until serve replaces it, so a view that was never filled in cannot pass for an
  // answer.
  Result<ServerAnswer, CryptoError> answer = Err{CryptoError{CryptoErrorKind::AuthenticationFailed}};
};

// A wrong MAC is only recorded in mac_ok and the answer is still built. The tests need that to
// show that the client's finish fails by itself when the psk or the server secret differs.
ServerView serve(const ServerKeys& server, std::span<const uint8_t, 32> psk,
                 std::span<const uint8_t, CLIENT_HELLO_LEN> hello) {
  ServerView out;
  ClientHelloView view = view_client_hello(hello);
  Secret<32> dh_es;
  // Without a usable dh_es neither the tag nor the MAC can be worked out, so the tag stays zero
  // and mac_ok false.
  if (!x25519::shared_secret(server.secret, view.client_ephemeral_public, dh_es.bytes())) {
    out.answer = Err{CryptoError{CryptoErrorKind::NonContributory}};
    return out;
  }
  UserTag masked{};
  std::copy(view.masked_user_id.begin(), view.masked_user_id.end(), masked.begin());
  // The function that masks a tag also unmasks it, given the same mask. The mask comes from dh_es
  // and the client's ephemeral public key, so the server can find the tag before it knows which
  // psk applies.
  out.tag = masked_user_id(masked, tag_mask(dh_es.bytes(), view.client_ephemeral_public));
  // The whole hello goes in, its MAC field included; client_auth_mac leaves that field out of the
  // computation.
  auto mac = client_auth_mac(psk, dh_es.bytes(), hello);
  // sodium_memcmp returns 0 for equal input and compares in constant time.
  out.mac_ok = sodium_memcmp(mac.data(), view.client_mac.data(), 32) == 0;
  out.answer = build_server_hello(ServerIdentity(server.secret), hello, dh_es.bytes(), psk);
  return out;
}

// Runs on one thread, so each write has to fit in the socket buffer before the other end reads it.
// The order of steps is therefore fixed: a read placed before its write would wait for data that
// cannot come.
TEST(Handshake, BothSidesDeriveTheSameKeysAndTalk) {
  ServerKeys server;
  auto psk = random_key();
  test::SocketPair fds;

  // Client: build and send the hello, header and body as two writes.
  auto pending = ClientPending::start(server.public_key, psk, 1'767'225'600);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(write_client_hello(fds.a.get(), pending->hello()).ok());

  // Server: read it, recognise the user, check the MAC, answer.
  std::array<uint8_t, 5> header{};
  std::vector<uint8_t> body;
  ASSERT_TRUE(read_record(fds.b.get(), CONTENT_TYPE_HANDSHAKE, CLIENT_HELLO_LEN, header, body).ok());
  ASSERT_EQ(header, CLIENT_HELLO_HEADER);
  ASSERT_EQ(body.size(), CLIENT_HELLO_LEN);
  std::span<const uint8_t, CLIENT_HELLO_LEN> hello(body.data(), CLIENT_HELLO_LEN);
  ServerView served = serve(server, psk, hello);
  EXPECT_EQ(served.tag, user_tag(psk));
  EXPECT_TRUE(served.mac_ok);
  ASSERT_TRUE(served.answer.ok());
  ServerAnswer& answer = served.answer.value();
  ASSERT_TRUE(write_server_hello(fds.b.get(), answer.hello).ok());

  // Client: read and check the answer.
  ServerHelloBody server_hello{};
  ASSERT_TRUE(read_server_hello(fds.a.get(), server_hello).ok());
  EXPECT_EQ(server_hello, answer.hello);
  auto states = pending->finish(server_hello);
  ASSERT_TRUE(states.ok()) << states.error().display_text();
  // These are references into states, which must outlive them; the session below moves the keys
  // out.
  auto& [client_send, client_receive] = states.value();
  // The keys match crosswise: what the client sends with, the server receives with. The two
  // directions must not share a key, since both start at counter 0 and would repeat nonces.
  EXPECT_EQ(hex(client_send.key.bytes()), hex(answer.receive.key.bytes()));
  EXPECT_EQ(hex(client_receive.key.bytes()), hex(answer.send.key.bytes()));
  EXPECT_NE(hex(client_send.key.bytes()), hex(client_receive.key.bytes()));
  for (const CipherState* s : {&client_send, &client_receive, &answer.send, &answer.receive}) {
    EXPECT_EQ(s->counter, 0u);
    EXPECT_EQ(s->epoch, 0u);
  }

  // The sessions take over the cipher states and the sockets, so none of the moved variables may
  // be used from here on.
  TunnelSession client(std::move(client_send), std::move(client_receive), std::move(fds.a));
  TunnelSession server_session(std::move(answer.send), std::move(answer.receive), std::move(fds.b));
  const std::vector<uint8_t> connect = encode_connect_payload(443, as_bytes("example.org"));
  ASSERT_TRUE(send_frame(client, FrameType::Connect, connect).ok());
  auto got = recv_frame(server_session);
  ASSERT_TRUE(got.ok()) << got.error().display_text();
  EXPECT_EQ(got->type, FrameType::Connect);
  EXPECT_EQ(hex(got->payload), hex(connect));
  // The reply has no payload and travels the other way, so both pairs of keys have carried a frame
  // by the end.
  ASSERT_TRUE(send_frame(server_session, FrameType::ConnectOk, {}).ok());
  got = recv_frame(client);
  ASSERT_TRUE(got.ok()) << got.error().display_text();
  EXPECT_EQ(got->type, FrameType::ConnectOk);
}

// The ClientHello body holds the version at 0, the timestamp at 1, the ephemeral key at 9, the
// masked user ID at 41, the encapsulation key at 57 and the MAC at 1241. Other tests here change
// bytes at these offsets by number, so a change of layout must be carried over to them.
TEST(Handshake, HelloLayouts) {
  // The last two header bytes are the body length: 0x04f9 is 1273, the MAC's offset 1241 plus its
  // 32 bytes, and 0x0481 is 1153.
  EXPECT_EQ(hex(CLIENT_HELLO_HEADER), "16030104f9");
  EXPECT_EQ(hex(SERVER_HELLO_HEADER), "1603030481");
  EXPECT_EQ(PROTOCOL_ID.size(), 48u);

  ServerKeys server;
  auto psk = random_key();
  // Eight different bytes, so a swapped byte order shows up in the comparison of bytes 1 to 8.
  auto pending = ClientPending::start(server.public_key, psk, 0x0102030405060708);
  ASSERT_TRUE(pending.ok());
  const ClientHelloBody& hello = pending->hello();
  ClientHelloView view = view_client_hello(hello);
  EXPECT_EQ(view.version, 2);
  EXPECT_EQ(view.timestamp, 0x0102030405060708u);
  EXPECT_EQ(hex(std::span(hello).subspan(1, 8)), "0102030405060708");
  // Comparing pointers shows that the view refers to the hello's own bytes, so the hello must
  // outlive it.
  EXPECT_EQ(view.client_ephemeral_public.data(), hello.data() + 9);
  EXPECT_EQ(view.masked_user_id.data(), hello.data() + 41);
  EXPECT_EQ(view.encapsulation_key.data(), hello.data() + 57);
  EXPECT_EQ(view.client_mac.data(), hello.data() + 1241);
  EXPECT_TRUE(check_encapsulation_key(view.encapsulation_key));

  ServerView served = serve(server, psk, hello);
  ASSERT_TRUE(served.answer.ok());
  EXPECT_EQ(served.answer->hello[0], 2);
}

// Figures from b3sum over fixed inputs: dh_ee = 11.., dh_es = 22.., ss = 33.., psk = 44..,
// transcript hash = 55.., client ephemeral public = 66.., server static public = 77.., and a
// hello body of bytes i mod 251. They hold any conforming peer to the same derivations.
TEST(Handshake, DerivationsMatchB3sum) {
  const auto dh_ee = filled(0x11);
  const auto dh_es = filled(0x22);
  const auto ss = filled(0x33);
  const auto psk = filled(0x44);
  const auto transcript_hash = filled(0x55);
  const auto ephemeral_public = filled(0x66);
  ClientHelloBody body{};
  // A period of 251 does not line up with blocks whose size is a power of two: byte 0 is 0 but
  // byte 256 is 5, so swapped blocks would change the result.
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<uint8_t>(i % 251);
  }

  SessionKeys keys = derive_session_keys(dh_ee, dh_es, ss, psk, transcript_hash);
  EXPECT_EQ(hex(keys.c2s_key.bytes()), "b54f6218f1510905bd98a41c59eeb967a94e64be44b162b2afffb9aaf15ff673");
  EXPECT_EQ(hex(keys.s2c_key.bytes()), "8470764e6688dfd5fc31119a6f5925e84e89efc2169c42a7d1894d8e513515e1");
  EXPECT_EQ(hex(keys.server_finish.bytes()), "e77dc48ba6edb721157876048372e9ab1846a98d8a4a9a51b050ac4967051b59");

  UserTag tag = user_tag(psk);
  UserTag mask = tag_mask(dh_es, ephemeral_public);
  EXPECT_EQ(hex(tag), "1d3b9bb5c443f3d45e4d1161e803d0f2");
  EXPECT_EQ(hex(mask), "8cb3dbd028278176a32edef7b3b8cc66");
  // Masking is a bytewise XOR: the first bytes 0x1d and 0x8c give 0x91, and applying the mask
  // again gives 0x1d back.
  UserTag masked = masked_user_id(tag, mask);
  EXPECT_EQ(hex(masked), "91884065ec6472a2fd63cf965bbb1c94");
  EXPECT_EQ(masked_user_id(masked, mask), tag);

  EXPECT_EQ(hex(client_auth_mac(psk, dh_es, body)), "068244e1a8d59ce1ccdaac1968d6c15f9073437e2139a7e4099e8d4010f1e90c");
  // The MAC covers bytes 0..1240 only.
  ClientHelloBody other_mac = body;
  // Index 1241 is the first byte of the MAC field.
  other_mac[1241] ^= 0xFF;
  EXPECT_EQ(client_auth_mac(psk, dh_es, other_mac), client_auth_mac(psk, dh_es, body));

  // The server's static public key goes in before the hello. The hash depends on that order, so
  // both sides must feed it alike.
  blake3::Hasher transcript = start_transcript(filled(0x77));
  transcript.update(body);
  EXPECT_EQ(hex(transcript.finalize()), "089064ce1ed17f3ff60ebf9be812adb3145132b47bf9939dfdd90f8ffb0bb532");
}

// The ServerHello body holds the version at 0, the ephemeral key at 1 to 32, the ciphertext at 33
// to 1120 and the finish at 1121 to 1152. ML-KEM decapsulation does not report a changed
// ciphertext; it yields a different secret, so the damage surfaces as a finish that does not
// match.
TEST(Handshake, TamperedServerHello) {
  const struct {
    const char* name;
    void (*tamper)(ServerHelloBody&);
    std::optional<CryptoError> error;  // none: the answer is accepted
  } kCases[] = {
      {"ciphertext bit", [](ServerHelloBody& h) { h[33 + 500] ^= 0x10; },
       CryptoError{CryptoErrorKind::AuthenticationFailed}},
      {"last ciphertext bit", [](ServerHelloBody& h) { h[1120] ^= 0x80; },
       CryptoError{CryptoErrorKind::AuthenticationFailed}},
      {"finish bit", [](ServerHelloBody& h) { h[1121 + 31] ^= 0x01; },
       CryptoError{CryptoErrorKind::AuthenticationFailed}},
      {"server ephemeral key bit", [](ServerHelloBody& h) { h[1] ^= 0x01; },
       CryptoError{CryptoErrorKind::AuthenticationFailed}},
      {"low-order server ephemeral key (zero)",
       [](ServerHelloBody& h) { std::fill(h.begin() + 1, h.begin() + 33, uint8_t{0}); },
       CryptoError{CryptoErrorKind::NonContributory}},
      {"low-order server ephemeral key (one)",
       [](ServerHelloBody& h) {
         // X25519 values are little-endian, so a 1 followed by zeros is the number one. Like zero
         // it is a low-order point, and the shared secret comes out all zero whatever the private
         // key.
         std::fill(h.begin() + 1, h.begin() + 33, uint8_t{0});
         h[1] = 1;
       },
       CryptoError{CryptoErrorKind::NonContributory}},
      {"version 3", [](ServerHelloBody& h) { h[0] = 3; }, CryptoError::unsupported_version(3)},
      {"untouched", [](ServerHelloBody&) {}, std::nullopt},
  };
  ServerKeys server;
  auto psk = random_key();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own handshake, so a failed finish cannot affect the next one.
    auto pending = ClientPending::start(server.public_key, psk, 1);
    ASSERT_TRUE(pending.ok());
    ServerView served = serve(server, psk, pending->hello());
    ASSERT_TRUE(served.answer.ok());
    // The change is made to a copy, leaving the served answer as it was for the key comparison
    // below.
    ServerHelloBody hello = served.answer->hello;
    c.tamper(hello);
    auto states = pending->finish(hello);
    if (!c.error) {
      // The untouched row is the control: it shows that the other rows fail because of their
      // change and not because of the setup.
      ASSERT_TRUE(states.ok());
      EXPECT_EQ(hex(states->first.key.bytes()), hex(served.answer->receive.key.bytes()));
    } else {
      ASSERT_FALSE(states.ok());
      // The whole error is compared, so the version row also checks the number 3 it carries.
      EXPECT_EQ(states.error(), *c.error);
    }
  }
}

TEST(Handshake, WrongPskOrServerFailsTheFinish) {
  ServerKeys server;
  auto psk = random_key();
  auto pending = ClientPending::start(server.public_key, psk, 1);
  ASSERT_TRUE(pending.ok());
  // A server holding another psk sees a bad MAC; if it answered anyway, the finish would fail.
  auto other_psk = random_key();
  ServerView served = serve(server, other_psk, pending->hello());
  EXPECT_FALSE(served.mac_ok);
  // The mask does not depend on the psk, so this server still recovers the tag of the client's
  // psk, which is not the tag of its own.
  EXPECT_NE(served.tag, user_tag(other_psk));
  ASSERT_TRUE(served.answer.ok());
  // The psk goes into the session keys together with the finish key, so a different psk gives a
  // finish the client cannot match.
  auto states = pending->finish(served.answer->hello);
  ASSERT_FALSE(states.ok());
  EXPECT_EQ(states.error().kind, CryptoErrorKind::AuthenticationFailed);

  // A server without the static secret the client trusts cannot produce dh_es.
  ServerKeys impostor;
  auto second = ClientPending::start(server.public_key, psk, 1);
  ASSERT_TRUE(second.ok());
  // The psk is right this time; only the static secret differs. That alone changes dh_es, and with
  // it the MAC and the finish.
  ServerView faked = serve(impostor, psk, second->hello());
  EXPECT_FALSE(faked.mac_ok);
  ASSERT_TRUE(faked.answer.ok());
  states = second->finish(faked.answer->hello);
  ASSERT_FALSE(states.ok());
  EXPECT_EQ(states.error().kind, CryptoErrorKind::AuthenticationFailed);
}

TEST(Handshake, LowOrderServerStaticKeyIsRefusedBeforeSending) {
  std::array<uint8_t, 32> one{};
  one[0] = 1;
  // The all-zero key and the number one are both low-order points. The refusal comes from start
  // itself, so there is no hello to send.
  for (const auto& key : {std::array<uint8_t, 32>{}, one}) {
    SCOPED_TRACE(hex(key));
    auto pending = ClientPending::start(key, random_key(), 1);
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().kind, CryptoErrorKind::NonContributory);
  }
}

// Both hellos use the same server, psk and timestamp, so the fresh ephemeral key of each is what
// makes the masked IDs differ.
TEST(Handshake, MaskedIdsDifferPerConnectionButUnmaskToOneTag) {
  ServerKeys server;
  auto psk = random_key();
  auto first = ClientPending::start(server.public_key, psk, 1);
  auto second = ClientPending::start(server.public_key, psk, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // The span points into the hello held by first, not into the temporary view, so it stays valid
  // as long as first does.
  auto first_id = view_client_hello(first->hello()).masked_user_id;
  auto second_id = view_client_hello(second->hello()).masked_user_id;
  EXPECT_NE(hex(first_id), hex(second_id));
  EXPECT_NE(hex(first_id), hex(user_tag(psk)));
  ServerView a = serve(server, psk, first->hello());
  ServerView b = serve(server, psk, second->hello());
  EXPECT_EQ(a.tag, user_tag(psk));
  EXPECT_EQ(b.tag, user_tag(psk));
  EXPECT_TRUE(a.mac_ok);
  EXPECT_TRUE(b.mac_ok);
}

// Material made ahead of the handshake must be exactly what goes on the wire, and still make a
// handshake both sides finish.
TEST(Handshake, KeysMadeAheadAreTheOnesTheHellosCarry) {
  ServerKeys server;
  auto psk = random_key();
  auto share = ClientKeyShare::generate(server.public_key);
  ASSERT_TRUE(share.ok());
  // Taken as text now, because the share is moved into start below.
  const std::string ephemeral_public = hex(share->ephemeral_public);
  const std::string encapsulation_key = hex(share->encapsulation_key);
  auto pending = ClientPending::start(std::move(*share), psk, 7);
  ASSERT_TRUE(pending.ok());
  const ClientHelloView view = view_client_hello(pending->hello());
  EXPECT_EQ(hex(view.client_ephemeral_public), ephemeral_public);
  EXPECT_EQ(hex(view.encapsulation_key), encapsulation_key);
  EXPECT_EQ(view.timestamp, 7u);

  Secret<32> dh_es;
  // build_server_hello takes dh_es from its caller, and serve keeps its own to itself, so it is
  // worked out again here.
  ASSERT_TRUE(x25519::shared_secret(server.secret, view.client_ephemeral_public, dh_es.bytes()));
  EXPECT_EQ(serve(server, psk, pending->hello()).tag, user_tag(psk));
  ServerEphemeral ephemeral = ServerEphemeral::generate();
  // Recorded before the move into build_server_hello, then compared with bytes 1 to 32 of the
  // answer.
  const std::string server_ephemeral = hex(ephemeral.public_key);
  auto answer =
      build_server_hello(ServerIdentity(server.secret), pending->hello(), dh_es.bytes(), psk, std::move(ephemeral));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(hex(std::span<const uint8_t>(answer->hello).subspan(1, 32)), server_ephemeral);
  auto states = pending->finish(answer->hello);
  ASSERT_TRUE(states.ok());
  EXPECT_EQ(hex(states->first.key.bytes()), hex(answer->receive.key.bytes()));
  EXPECT_EQ(hex(states->second.key.bytes()), hex(answer->send.key.bytes()));
}

// The first 1152 bytes of the key pack two 12-bit values into every three bytes, low bits first,
// and each value must be below 3329. Bytes 00 0D make the first value 0xD00, or 3328, which
// passes; 01 0D make 3329, which does not. For the second value, 00 10 D0 gives 1 + (0xD0 << 4),
// again 3329. The last 32 bytes are a seed, where any value is allowed.
TEST(Handshake, EncapsulationKeyCheck) {
  ServerKeys server;
  auto psk = random_key();
  auto pending = ClientPending::start(server.public_key, psk, 1);
  ASSERT_TRUE(pending.ok());
  // A copy, from which each row starts afresh.
  const ClientHelloBody genuine = pending->hello();

  const struct {
    const char* name;
    size_t offset;  // into the encapsulation key
    std::vector<uint8_t> bytes;
    bool ok;
  } kCases[] = {
      {"genuine", 0, {}, true},
      {"first value 3328", 0, {0x00, 0x0D, 0x00}, true},
      {"first value 3329", 0, {0x01, 0x0D, 0x00}, false},
      {"second value 3329", 0, {0x00, 0x10, 0xD0}, false},
      {"second value 3328", 0, {0x00, 0x00, 0xD0}, true},
      {"last group all ones", 1149, {0xFF, 0xFF, 0xFF}, false},
      {"seed all 0xFF", 1152, std::vector<uint8_t>(32, 0xFF), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientHelloBody hello = genuine;
    // The key begins at byte 57 of the hello. The genuine row has no bytes to copy and so leaves
    // the key as it was made.
    std::copy(c.bytes.begin(), c.bytes.end(), hello.begin() + 57 + c.offset);
    EXPECT_EQ(check_encapsulation_key(view_client_hello(hello).encapsulation_key), c.ok);
    if (!c.ok) {
      // The change also invalidates the MAC, but serve carries on regardless, so the error seen
      // here is the key check in build_server_hello.
      ServerView served = serve(server, psk, hello);
      ASSERT_FALSE(served.answer.ok());
      EXPECT_EQ(served.answer.error().kind, CryptoErrorKind::InvalidPublicKey);
    }
  }
}

}  // namespace
}  // namespace kovra
