#pragma once
// Sessions: a connected socket with its two cipher states, and the two halves a relay splits it
// into. Destroying any of them closes its descriptor and wipes its keys.

#include <cstdint>
#include <span>
#include <vector>

#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/transport/record.hpp"

namespace kovra {

// A received frame; the payload lives in the receiver's reused buffer until the next receive.
using Frame = OpenedFrame;

// The classes below own their descriptor, cipher state(s) and one reused record buffer per
// direction, so the data path allocates nothing per record.
class SessionWriter {
 public:
  SessionWriter(CipherState send, UniqueFd fd);
  int fd() const { return fd_.get(); }
  CipherState& state() { return send_; }
  SealedRecord& record_buffer() { return record_; }

 private:
  CipherState send_;
  UniqueFd fd_;
  SealedRecord record_;
};

class SessionReader {
 public:
  SessionReader(CipherState receive, UniqueFd fd);
  int fd() const { return fd_.get(); }
  CipherState& state() { return receive_; }
  std::vector<uint8_t>& body_buffer() { return body_; }

 private:
  CipherState receive_;
  UniqueFd fd_;
  std::vector<uint8_t> body_;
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

// send_data sends the `len` bytes already received into data_area(writer.record_buffer()) as one
// Data frame, with the rekey of send_frame; the payload is never copied.
TunnelStatus send_data(SessionWriter& writer, size_t len);

// recv_frame returns the next frame, consuming at most one Rekey in a row; a second Rekey in a
// row is Remote("excessive consecutive rekey frames").
TunnelResult<Frame> recv_frame(SessionReader& reader);
TunnelResult<Frame> recv_frame(TunnelSession& session);

struct SessionHalves {
  SessionWriter writer;
  SessionReader reader;
};

// split_session duplicates the socket: the writer keeps the send state and the original
// descriptor, the reader the receive state and the duplicate. On failure the session is gone
// (socket closed, keys wiped) and the Io error is returned.
TunnelResult<SessionHalves> split_session(TunnelSession&& session);

}  // namespace kovra
