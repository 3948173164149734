// Split sessions move several records per system call: a writer seals a batch of received bytes
// into records sent in one write, a reader receives whatever records have arrived and opens them
// where they lie. What crosses the wire, and what the reader hands back, must be exactly what
// one record at a time gives.

#include "kovra/transport/session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/hex.hpp"
#include "support/loopback.hpp"

namespace kovra {
namespace {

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
          const std::string_view piece = std::string_view(data).substr(taken + off, std::min(MAX_FRAME_PAYLOAD, *n - off));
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
