#pragma once
// Sessions: a connected socket with its two cipher states, and the two halves a relay splits it
// into. Destroying any of them closes its descriptor and wipes its keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/transport/record.hpp"

namespace kovra {

// A received frame; the payload lives in the receiver's reused buffer until the next receive.
using Frame = OpenedFrame;

// A split session owns its socket's stream, so it may move several records per system call:
// a reader receives up to RECEIVE_AHEAD_RECORDS whole records at once, and a writer's Data
// frames are received and sent SEND_BATCH_RECORDS records' worth at a time. The bytes and checks
// on the wire are those of one record after another.
inline constexpr size_t RECEIVE_AHEAD_RECORDS = 8;
inline constexpr size_t SEND_BATCH_RECORDS = 8;
inline constexpr size_t RECEIVE_BUFFER_LEN = RECEIVE_AHEAD_RECORDS * (RECORD_HEADER_LEN + MAX_RECORD_BODY);

// The classes below own their descriptor, cipher state(s) and reused record buffers, so the
// data path allocates nothing per record.
class SessionWriter {
 public:
  SessionWriter(CipherState send, UniqueFd fd);
  int fd() const { return fd_.get(); }
  CipherState& state() { return send_; }
  // record_buffer is the record control frames are sealed in, and the first of the Data records.
  SealedRecord& record_buffer() { return records_.front(); }

 private:
  friend IoResult<size_t> receive_data(SessionWriter& writer, int source);
  friend TunnelStatus send_data(SessionWriter& writer, size_t len);

  CipherState send_;
  UniqueFd fd_;
  // One record at first; SEND_BATCH_RECORDS once a receive has filled a whole one.
  std::vector<SealedRecord> records_;
};

class SessionReader {
 public:
  SessionReader(CipherState receive, UniqueFd fd);
  int fd() const { return fd_.get(); }
  CipherState& state() { return receive_; }
  // receive_buffer is where records arrive and are opened in place (empty before the first
  // receive); every payload returned lies inside it.
  std::span<const uint8_t> receive_buffer() const;

 private:
  friend TunnelResult<OpenedFrame> recv_frame(SessionReader& reader);
  friend TunnelResult<std::optional<OpenedFrame>> recv_buffered_frame(SessionReader& reader);
  struct Record {
    std::span<const uint8_t, RECORD_HEADER_LEN> header;
    std::span<uint8_t> body;
  };
  // take_record is the next whole record in the buffer, receiving first while none is there and
  // `may_receive` allows it; nothing when it does not.
  TunnelResult<std::optional<Record>> take_record(bool may_receive);
  TunnelResult<std::optional<OpenedFrame>> next_frame(bool may_receive);

  CipherState receive_;
  UniqueFd fd_;
  std::unique_ptr<uint8_t[]> buffer_;  // RECEIVE_BUFFER_LEN bytes, made at the first receive
  size_t start_ = 0;                   // the first byte not yet taken
  size_t end_ = 0;                     // the end of what was received
  bool after_rekey_ = false;           // the last record taken was a Rekey
};

class TunnelSession {
 public:
  TunnelSession(CipherState send, CipherState receive, UniqueFd fd);
  int fd() const { return fd_.get(); }
  CipherState& send_state() { return send_; }
  CipherState& receive_state() { return receive_; }
  SealedRecord& record_buffer() { return record_; }
  std::vector<uint8_t>& body_buffer() { return body_; }
  UniqueFd release_fd() { return std::move(fd_); }

 private:
  CipherState send_;
  CipherState receive_;
  UniqueFd fd_;
  SealedRecord record_;
  std::vector<uint8_t> body_;
};

// write_record sends a record's header and body as two whole writes that leave in one segment.
TunnelStatus write_record(int fd, std::span<const uint8_t, RECORD_HEADER_LEN> header, std::span<const uint8_t> body);

// send_frame rekeys when due, seals and writes the record as two whole writes (header, body).
TunnelStatus send_frame(SessionWriter& writer, FrameType type, std::span<const uint8_t> payload);
TunnelStatus send_frame(TunnelSession& session, FrameType type, std::span<const uint8_t> payload);

// receive_data is one receive from `source` straight into the writer's Data records: the first
// record's payload room at first, and that of SEND_BATCH_RECORDS records once a receive has
// filled a whole record (the source had more waiting). Whatever is waiting is taken at once, so
// a small write is never held back. It returns the byte count (0 at end of stream) or the error.
IoResult<size_t> receive_data(SessionWriter& writer, int source);

// send_data sends the `len` bytes already received into the writer's Data records (by
// receive_data, or into data_area(writer.record_buffer())) as Data frames of up to
// MAX_FRAME_PAYLOAD bytes each, with the rekey of send_frame where it falls due, in as few
// writes as that allows; the payload is never copied.
TunnelStatus send_data(SessionWriter& writer, size_t len);

// recv_frame returns the next frame, consuming at most one Rekey in a row; a second Rekey in a
// row is Remote("excessive consecutive rekey frames"). A TunnelSession reads exactly one record
// at a time, so nothing after it is taken from the socket; a SessionReader takes whatever its
// buffer can hold.
TunnelResult<Frame> recv_frame(SessionReader& reader);
TunnelResult<Frame> recv_frame(TunnelSession& session);

// recv_buffered_frame is recv_frame without a receive: the next frame when its record is already
// in the reader's buffer, nothing otherwise, or the error recv_frame would report. The payloads
// it returns stay where they are until the next recv_frame, so a caller may gather several and
// write them out together.
TunnelResult<std::optional<Frame>> recv_buffered_frame(SessionReader& reader);

struct SessionHalves {
  SessionWriter writer;
  SessionReader reader;
};

// split_session duplicates the socket: the writer keeps the send state and the original
// descriptor, the reader the receive state and the duplicate. On failure the session is gone
// (socket closed, keys wiped) and the Io error is returned.
TunnelResult<SessionHalves> split_session(TunnelSession&& session);

}  // namespace kovra
