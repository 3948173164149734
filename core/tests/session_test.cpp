// Sessions over real socket pairs: frames both ways, the rekey on the wire and to the receiver,
// the ends of a stream, and split sessions whose halves run on threads of their own. OpenSSL's
// ChaCha20-Poly1305 reads what crosses the wire, and b3sum produced the rekey vectors.
//
// Split sessions also move several records per system call: a writer seals a batch of received
// bytes into records sent in one write, a reader receives whatever records have arrived and opens
// them where they lie. What crosses the wire, and what the reader hands back, must be exactly what
// one record at a time gives.
//
// [SECTION] Frames, rekeys and the ends of a stream
// [SECTION] Split sessions
// [SECTION] Several records per system call

#include "kovra/transport/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "kovra/transport/base/thread.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"
#include "support/records.hpp"

namespace kovra {
namespace {

using test::ALL_TYPES;
using test::bytes_of;
using test::EPOCH1_KEY_HEX;
using test::hex;
using test::KEY_A;
using test::KEY_B;
using test::key_from_hex;
using test::oracle_open;
using test::write_raw;
using test::write_sealed;

// [SECTION] Frames, rekeys and the ends of a stream

// A client and a server session joined by a socket pair, each sending under its own key.
struct SessionPair {
  TunnelSession client;
  TunnelSession server;
};

SessionPair session_pair() {
  test::SocketPair fds;
  return {TunnelSession(CipherState(KEY_A), CipherState(KEY_B), std::move(fds.a)),
          TunnelSession(CipherState(KEY_B), CipherState(KEY_A), std::move(fds.b))};
}

TEST(Session, FramesRoundTripInBothDirections) {
  const size_t fds_before = test::open_fd_count();
  {
    auto [client, server] = session_pair();
    for (FrameType type : ALL_TYPES) {
      if (type == FrameType::Rekey) {
        continue;  // sent only by the rekeying itself
      }
      for (size_t n : {size_t{0}, size_t{17}, MAX_FRAME_PAYLOAD}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " with " + std::to_string(n) + " bytes");
        auto payload = bytes_of(n, static_cast<uint8_t>(n));
        ASSERT_TRUE(send_frame(client, type, payload).ok());
        auto got = recv_frame(server);
        ASSERT_TRUE(got.ok()) << got.error().display_text();
        EXPECT_EQ(got->type, type);
        EXPECT_EQ(hex(got->payload), hex(payload));

        ASSERT_TRUE(send_frame(server, type, payload).ok());
        got = recv_frame(client);
        ASSERT_TRUE(got.ok()) << got.error().display_text();
        EXPECT_EQ(got->type, type);
        EXPECT_EQ(hex(got->payload), hex(payload));
      }
    }
    EXPECT_EQ(client.send_state().counter, 30u);
    EXPECT_EQ(server.receive_state().counter, 30u);
  }
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

// expect_records_across_rekey reads the three records a writer sends for payloads `a` and `b`
// when its first send is the last record of epoch 0: `a`, the Rekey, then `b` under the next key.
void expect_records_across_rekey(int fd, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const auto epoch1_key = key_from_hex(EPOCH1_KEY_HEX);
  const struct {
    std::span<const uint8_t, 32> key;
    uint32_t epoch;
    uint64_t counter;
    std::string inner_prefix;
  } kRecords[] = {
      {KEY_A, 0, REKEY_AFTER_RECORDS - 1, "040005" + hex(a)},
      {KEY_A, 0, REKEY_AFTER_RECORDS, "0b0000"},
      {epoch1_key, 1, 0, "040006" + hex(b)},
  };
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.inner_prefix);
    std::array<uint8_t, 5> header{};
    std::vector<uint8_t> body;
    ASSERT_TRUE(read_record(fd, 0x17, MAX_RECORD_BODY, header, body).ok());
    std::vector<uint8_t> inner;
    ASSERT_TRUE(oracle_open(r.key, r.epoch, r.counter, header, body, inner));
    EXPECT_EQ(hex(inner).substr(0, r.inner_prefix.size()), r.inner_prefix);
  }
}

// Sending past 1,048,576 records puts a Rekey record on the wire, sealed as the last record of
// the old epoch; the data that follows is under the derived key, counter 0.
TEST(Session, RekeyRecordOnTheWire) {
  test::SocketPair fds;
  SessionWriter writer(CipherState(KEY_A), std::move(fds.a));
  writer.state().counter = REKEY_AFTER_RECORDS - 1;
  auto a = bytes_of(5, 1);
  auto b = bytes_of(6, 2);
  ASSERT_TRUE(send_frame(writer, FrameType::Data, a).ok());
  ASSERT_TRUE(send_frame(writer, FrameType::Data, b).ok());
  EXPECT_EQ(writer.state().epoch, 1u);
  EXPECT_EQ(writer.state().counter, 1u);

  expect_records_across_rekey(fds.b.get(), a, b);
}

// send_data rekeys like send_frame, and the Rekey record leaves the received payload intact.
TEST(Session, SendDataRekeysWithoutTouchingThePayload) {
  test::SocketPair fds;
  SessionWriter writer(CipherState(KEY_A), std::move(fds.a));
  writer.state().counter = REKEY_AFTER_RECORDS - 1;
  auto a = bytes_of(5, 1);
  auto b = bytes_of(6, 2);
  for (const auto& payload : {a, b}) {
    auto area = data_area(writer.record_buffer());
    std::copy(payload.begin(), payload.end(), area.begin());
    ASSERT_TRUE(send_data(writer, payload.size()).ok());
  }
  EXPECT_EQ(writer.state().epoch, 1u);
  EXPECT_EQ(writer.state().counter, 1u);

  expect_records_across_rekey(fds.b.get(), a, b);
}

TEST(Session, RekeyIsTransparentToTheReceiver) {
  auto [client, server] = session_pair();
  client.send_state().counter = REKEY_AFTER_RECORDS - 2;
  server.receive_state().counter = REKEY_AFTER_RECORDS - 2;
  for (uint8_t i = 0; i < 5; ++i) {
    auto payload = bytes_of(100, i);
    ASSERT_TRUE(send_frame(client, FrameType::Data, payload).ok());
    auto got = recv_frame(server);
    ASSERT_TRUE(got.ok()) << got.error().display_text();
    EXPECT_EQ(got->type, FrameType::Data);
    EXPECT_EQ(hex(got->payload), hex(payload));
  }
  for (CipherState* s : {&client.send_state(), &server.receive_state()}) {
    EXPECT_EQ(s->epoch, 1u);
    EXPECT_EQ(s->counter, 3u);
    EXPECT_EQ(hex(s->key.bytes()), EPOCH1_KEY_HEX);
    EXPECT_EQ(hex(s->cipher_key.bytes()), hex(s->key.bytes()));
  }
}

TEST(Session, LastEpochCannotRekey) {
  auto [client, server] = session_pair();
  client.send_state().epoch = 0xFFFFFFFF;
  client.send_state().counter = REKEY_AFTER_RECORDS;
  server.receive_state().epoch = 0xFFFFFFFF;
  server.receive_state().counter = REKEY_AFTER_RECORDS;

  auto sent = send_frame(client, FrameType::Data, bytes_of(3));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().display_text(), "crypto error: AEAD nonce counter exhausted; rekey required");
  // The Rekey record went out before the refusal; the receiver refuses it the same way.
  auto got = recv_frame(server);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().crypto_error().kind, CryptoErrorKind::NonceExhausted);
}

TEST(Session, SecondRekeyInARowIsRefused) {
  test::SocketPair fds;
  SessionReader reader(CipherState(KEY_A), std::move(fds.b));
  CipherState peer(KEY_A);
  SealedRecord record;
  ASSERT_TRUE(seal_frame(peer, FrameType::Rekey, {}, record).ok());
  write_sealed(fds.a.get(), record);
  ASSERT_TRUE(peer.rekey().ok());
  ASSERT_TRUE(seal_frame(peer, FrameType::Rekey, {}, record).ok());
  write_sealed(fds.a.get(), record);

  auto got = recv_frame(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), TunnelError::Kind::Remote);
  EXPECT_EQ(got.error().display_text(), "remote error: excessive consecutive rekey frames");
}

TEST(Session, EndOfStreamInsideARecord) {
  const struct {
    const char* name;
    size_t bytes_sent;
  } kCases[] = {{"inside the header", 3}, {"inside the body", 5 + 20}, {"before anything", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = session_pair();
    CipherState send(KEY_A);
    SealedRecord record;
    ASSERT_TRUE(seal_frame(send, FrameType::Data, bytes_of(100), record).ok());
    std::vector<uint8_t> wire(record.header.begin(), record.header.end());
    wire.insert(wire.end(), record.body.begin(), record.body.end());
    UniqueFd peer = client.release_fd();
    write_raw(peer.get(), std::span(wire).first(c.bytes_sent));
    peer.reset();
    auto got = recv_frame(server);
    ASSERT_FALSE(got.ok());
    ASSERT_EQ(got.error().kind(), TunnelError::Kind::Io);
    EXPECT_EQ(got.error().io_error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(got.error().display_text(), "I/O error: failed to fill whole buffer");
  }
}

TEST(Session, SendingToAClosedPeerIsAnIoError) {
  auto [client, server] = session_pair();
  server.release_fd().reset();
  // MSG_NOSIGNAL: a broken pipe is an error value, not a signal that ends the test process.
  auto sent = send_frame(client, FrameType::Data, bytes_of(10));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(sent.error().io_error().os_code, EPIPE);
}

TEST(Session, ReceiveTimeoutIsAnIoError) {
  auto [client, server] = session_pair();
  set_recv_timeout(server.fd(), std::chrono::milliseconds(20));
  auto got = recv_frame(server);
  ASSERT_FALSE(got.ok());
  ASSERT_EQ(got.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(got.error().io_error().kind, IoErrorKind::WouldBlock);
}

// [SECTION] Split sessions

TEST(SplitSession, HalvesCarryTheStatesAndTheirOwnDescriptors) {
  const size_t fds_before = test::open_fd_count();
  {
    auto [client, server] = session_pair();
    ASSERT_TRUE(send_frame(client, FrameType::Ping, {}).ok());
    ASSERT_TRUE(recv_frame(server).ok());
    ASSERT_TRUE(send_frame(server, FrameType::Pong, {}).ok());
    int client_fd = client.fd();

    auto halves = split_session(std::move(client));
    ASSERT_TRUE(halves.ok());
    auto& [writer, reader] = halves.value();
    EXPECT_EQ(writer.fd(), client_fd);
    EXPECT_GE(reader.fd(), 3);
    EXPECT_NE(reader.fd(), writer.fd());
    EXPECT_TRUE(::fcntl(reader.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(writer.state().counter, 1u);

    auto got = recv_frame(reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->type, FrameType::Pong);
    auto payload = bytes_of(1000);
    ASSERT_TRUE(send_frame(writer, FrameType::Data, payload).ok());
    got = recv_frame(server);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(hex(got->payload), hex(payload));
    ASSERT_TRUE(send_frame(server, FrameType::Data, payload).ok());
    got = recv_frame(reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(hex(got->payload), hex(payload));
  }
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

// Both ends split, as a relay does: a sending thread and a receiving thread per end, with both
// directions crossing a rekey while frames are in flight.
TEST(SplitSession, ConcurrentHalvesRelayAcrossARekey) {
  auto [client, server] = session_pair();
  for (CipherState* s :
       {&client.send_state(), &client.receive_state(), &server.send_state(), &server.receive_state()}) {
    s->counter = REKEY_AFTER_RECORDS - 100;
  }
  auto client_halves = split_session(std::move(client));
  auto server_halves = split_session(std::move(server));
  ASSERT_TRUE(client_halves.ok());
  ASSERT_TRUE(server_halves.ok());
  constexpr int FRAMES = 300;

  // The server echoes every frame back from a thread of its own.
  std::atomic<bool> echo_ok{true};
  JoinableThread echo([&] {
    for (int i = 0; i < FRAMES; ++i) {
      auto got = recv_frame(server_halves->reader);
      if (!got.ok() || !send_frame(server_halves->writer, got->type, got->payload).ok()) {
        echo_ok = false;
        return;
      }
    }
  });
  std::atomic<bool> send_ok{true};
  JoinableThread sender([&] {
    for (int i = 0; i < FRAMES; ++i) {
      auto payload = bytes_of(1 + static_cast<size_t>(i) * 37 % 4000, static_cast<uint8_t>(i));
      if (!send_frame(client_halves->writer, FrameType::Data, payload).ok()) {
        send_ok = false;
        return;
      }
    }
  });
  for (int i = 0; i < FRAMES; ++i) {
    auto got = recv_frame(client_halves->reader);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().display_text();
    ASSERT_EQ(hex(got->payload), hex(bytes_of(1 + static_cast<size_t>(i) * 37 % 4000, static_cast<uint8_t>(i))));
  }
  sender.join();
  echo.join();
  EXPECT_TRUE(send_ok);
  EXPECT_TRUE(echo_ok);
  EXPECT_EQ(client_halves->writer.state().epoch, 1u);
  EXPECT_EQ(client_halves->reader.state().epoch, 1u);
  EXPECT_EQ(client_halves->reader.state().counter, 200u);  // 100 before the rekey, 200 after
}

TEST(SplitSession, FailureToDuplicateDestroysTheSession) {
  auto [client, server] = session_pair();
  int client_fd = client.fd();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 3;  // no descriptor at or above 3 can be made
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto halves = split_session(std::move(client));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(halves.ok());
  EXPECT_EQ(halves.error().kind(), TunnelError::Kind::Io);
  EXPECT_EQ(::fcntl(client_fd, F_GETFD), -1);
  EXPECT_EQ(client.fd(), -1);
  EXPECT_EQ(hex(client.send_state().key.bytes()), std::string(64, '0'));
  // The peer sees the connection end.
  auto got = recv_frame(server);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().io_error().kind, IoErrorKind::UnexpectedEof);
}

// [SECTION] Several records per system call

const std::array<uint8_t, 32> KEY = {7, 7, 7, 1, 2, 3};

// Pair has room for a whole test's stream, so writers never wait for the reader.
struct Pair : test::SocketPair {
  Pair() {
    const int room = 4 << 20;
    setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(b.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
};

CipherState state_at(uint64_t counter) {
  CipherState s(KEY);
  s.counter = counter;
  return s;
}

std::string pattern(size_t len, uint8_t seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) {
    s[i] = static_cast<char>(seed + i * 31 + (i >> 8));
  }
  return s;
}

// read_frames opens every record on `fd` (already at its end) as the peer would, one at a time,
// and joins the Data payloads; `sizes` gets each Data frame's payload length.
std::string read_frames(int fd, uint64_t counter, std::vector<size_t>& sizes) {
  TunnelSession reader(CipherState(KEY), state_at(counter), UniqueFd(::dup(fd)));
  std::string out;
  for (;;) {
    auto frame = recv_frame(reader);
    if (!frame) {
      EXPECT_EQ(frame.error().io_error().kind, IoErrorKind::UnexpectedEof) << frame.error().display_text();
      return out;
    }
    EXPECT_EQ(frame->type, FrameType::Data);
    sizes.push_back(frame->payload.size());
    out += as_text(frame->payload);
  }
}

TEST(SessionBatch, SendsWhatOneRecordAtATimeWouldSend) {
  const struct {
    size_t len;
    uint64_t counter;
  } kCases[] = {
      {1, 0},
      {700, 0},
      {MAX_FRAME_PAYLOAD, 0},
      {MAX_FRAME_PAYLOAD + 1, 0},
      {3 * MAX_FRAME_PAYLOAD + 5, 0},
      {9 * MAX_FRAME_PAYLOAD, 0},
      // The batch after the first record crosses the rekey point in its second record.
      {9 * MAX_FRAME_PAYLOAD, REKEY_AFTER_RECORDS - 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.len) + " bytes from record " + std::to_string(c.counter));
    const std::string data = pattern(c.len, static_cast<uint8_t>(c.len));
    Pair source;
    ASSERT_TRUE(test::send_text(source.a.get(), data));
    source.a.reset();

    Pair batched;
    Pair single;
    {
      SessionWriter writer(state_at(c.counter), std::move(batched.a));
      SessionWriter reference(state_at(c.counter), std::move(single.a));
      for (size_t taken = 0;;) {
        auto n = receive_data(writer, source.b.get());
        ASSERT_TRUE(n.ok());
        if (*n == 0) {
          break;
        }
        ASSERT_TRUE(send_data(writer, *n).ok());
        for (size_t off = 0; off < *n; off += MAX_FRAME_PAYLOAD) {
          const std::string_view piece =
              std::string_view(data).substr(taken + off, std::min(MAX_FRAME_PAYLOAD, *n - off));
          ASSERT_TRUE(send_frame(reference, FrameType::Data, as_bytes(piece)).ok());
        }
        taken += *n;
      }
      EXPECT_EQ(writer.state().epoch, reference.state().epoch);
      EXPECT_EQ(writer.state().counter, reference.state().counter);
    }
    std::vector<size_t> batched_sizes;
    std::vector<size_t> single_sizes;
    if (c.counter + c.len / MAX_FRAME_PAYLOAD < REKEY_AFTER_RECORDS) {
      // Without a Rekey record (whose padding is random) the two streams are byte for byte equal.
      std::string batched_wire;
      std::string single_wire;
      {
        UniqueFd b1(::dup(batched.b.get()));
        UniqueFd b2(::dup(single.b.get()));
        set_recv_timeout(b1.get(), std::chrono::milliseconds(200));
        set_recv_timeout(b2.get(), std::chrono::milliseconds(200));
        batched_wire = test::read_to_end(b1.get());
        single_wire = test::read_to_end(b2.get());
      }
      EXPECT_EQ(batched_wire.size(), single_wire.size());
      EXPECT_TRUE(batched_wire == single_wire);
      Pair again;
      ASSERT_TRUE(test::send_text(again.a.get(), batched_wire));
      again.a.reset();
      EXPECT_TRUE(read_frames(again.b.get(), c.counter, batched_sizes) == data);
    } else {
      EXPECT_TRUE(read_frames(batched.b.get(), c.counter, batched_sizes) == data);
      EXPECT_TRUE(read_frames(single.b.get(), c.counter, single_sizes) == data);
      EXPECT_EQ(batched_sizes, single_sizes);
    }
  }
}

TEST(SessionReader, TakesWholeRecordsFromItsBufferAndWaitsOnlyForTheRest) {
  Pair wire;
  SessionWriter writer(CipherState(KEY), std::move(wire.a));
  SessionReader reader(CipherState(KEY), std::move(wire.b));
  const std::string first = pattern(3000, 1);
  const std::string second = pattern(MAX_FRAME_PAYLOAD, 2);
  const std::string third = pattern(500, 3);
  ASSERT_TRUE(send_frame(writer, FrameType::Data, as_bytes(first)).ok());
  ASSERT_TRUE(send_frame(writer, FrameType::Ping, {}).ok());
  ASSERT_TRUE(send_frame(writer, FrameType::Data, as_bytes(second)).ok());
  // The third record arrives in two pieces, its header and half of its body first.
  SealedRecord record;
  ASSERT_TRUE(seal_frame(writer.state(), FrameType::Data, as_bytes(third), record).ok());
  ASSERT_TRUE(write_all(writer.fd(), record.header).ok());
  ASSERT_TRUE(write_all(writer.fd(), std::span(record.body).first(record.body.size() / 2)).ok());

  // Nothing is taken before a receive has been made.
  auto none = recv_buffered_frame(reader);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto got = recv_frame(reader);
  ASSERT_TRUE(got.ok()) << got.error().display_text();
  EXPECT_TRUE(as_text(got->payload) == first);
  const std::span<const uint8_t> buffer = reader.receive_buffer();
  EXPECT_GE(got->payload.data(), buffer.data());
  EXPECT_LE(got->payload.data() + got->payload.size(), buffer.data() + buffer.size());

  auto ping = recv_buffered_frame(reader);
  ASSERT_TRUE(ping.ok());
  ASSERT_TRUE(ping->has_value());
  EXPECT_EQ((*ping)->type, FrameType::Ping);
  auto second_got = recv_buffered_frame(reader);
  ASSERT_TRUE(second_got.ok());
  ASSERT_TRUE(second_got->has_value());
  EXPECT_TRUE(as_text((*second_got)->payload) == second);
  // The first payload still lies where it was opened.
  EXPECT_TRUE(as_text(got->payload) == first);

  auto partial = recv_buffered_frame(reader);
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
  ASSERT_TRUE(write_all(writer.fd(), std::span(record.body).subspan(record.body.size() / 2)).ok());
  auto still = recv_buffered_frame(reader);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  auto third_got = recv_frame(reader);
  ASSERT_TRUE(third_got.ok());
  EXPECT_TRUE(as_text(third_got->payload) == third);

  // A header is refused as soon as it is in, before any body it announces.
  const std::array<uint8_t, 5> bad{CONTENT_TYPE_HANDSHAKE, 0x03, 0x03, 0x00, 0x40};
  ASSERT_TRUE(send_frame(writer, FrameType::Data, as_bytes("ok")).ok());
  ASSERT_TRUE(write_all(writer.fd(), bad).ok());
  ASSERT_TRUE(recv_frame(reader).ok());
  auto refused = recv_buffered_frame(reader);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TunnelError::Kind::InvalidRecordHeader);
}

}  // namespace
}  // namespace kovra
