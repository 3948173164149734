#include "kovra/transport/session.hpp"

#include "kovra/transport/base/socket_io.hpp"

namespace kovra {
namespace {

TunnelStatus seal_and_write(int fd, CipherState& state, FrameType type, std::span<const uint8_t> payload,
                            SealedRecord& record) {
  if (auto sealed = seal_frame(state, type, payload, record); !sealed) {
    return Err{TunnelError::crypto(sealed.error())};
  }
  return write_record(fd, record.header, record.body);
}


// rekey_if_due sends the Rekey record and moves to the next key once the epoch is used up.
TunnelStatus rekey_if_due(int fd, CipherState& state, SealedRecord& record) {
  if (state.counter < REKEY_AFTER_RECORDS) {
    return OK;
  }
  // The Rekey record is the last one sealed under the old key; the peer switches keys right
  // after opening it, in the same record position.
  if (auto sent = seal_and_write(fd, state, FrameType::Rekey, {}, record); !sent) {
    return sent;
  }
  if (auto next = state.rekey(); !next) {
    return Err{TunnelError::crypto(next.error())};
  }
  return OK;
}

TunnelStatus send_with(int fd, CipherState& state, FrameType type, std::span<const uint8_t> payload,
                       SealedRecord& record) {
  if (auto rekeyed = rekey_if_due(fd, state, record); !rekeyed) {
    return rekeyed;
  }
  return seal_and_write(fd, state, type, payload, record);
}

TunnelResult<Frame> read_and_open(int fd, CipherState& state, std::vector<uint8_t>& body) {
  std::array<uint8_t, RECORD_HEADER_LEN> header{};
  if (auto got = read_record(fd, CONTENT_TYPE_APPLICATION_DATA, MAX_RECORD_BODY, header, body); !got) {
    return Err{std::move(got.error())};
  }
  return open_record(state, header, body);
}

TunnelResult<Frame> receive_with(int fd, CipherState& state, std::vector<uint8_t>& body) {
  auto frame = read_and_open(fd, state, body);
  if (!frame || frame->type != FrameType::Rekey) {
    return frame;
  }
  if (auto next = state.rekey(); !next) {
    return Err{TunnelError::crypto(next.error())};
  }
  // A peer that sends Rekey after Rekey would make this loop forever without delivering data.
  frame = read_and_open(fd, state, body);
  if (frame && frame->type == FrameType::Rekey) {
    return Err{TunnelError::remote("excessive consecutive rekey frames")};
  }
  return frame;
}

}  // namespace

TunnelStatus write_record(int fd, std::span<const uint8_t, RECORD_HEADER_LEN> header, std::span<const uint8_t> body) {
  // Header and body go out as two whole writes: a body is sealed in its own buffer, and
  // copying it behind the header would cost more than the extra send. The header waits for the
  // body, so both travel in one segment.
  if (auto sent = write_all_more(fd, header); !sent) {
    return Err{TunnelError::io(std::move(sent.error()))};
  }
  if (auto sent = write_all(fd, body); !sent) {
    return Err{TunnelError::io(std::move(sent.error()))};
  }
  return OK;
}

SessionWriter::SessionWriter(CipherState send, UniqueFd fd) : send_(std::move(send)), fd_(std::move(fd)) {
  record_.body.reserve(MAX_RECORD_BODY);
}

SessionReader::SessionReader(CipherState receive, UniqueFd fd) : receive_(std::move(receive)), fd_(std::move(fd)) {
  body_.reserve(MAX_RECORD_BODY);
}

TunnelSession::TunnelSession(CipherState send, CipherState receive, UniqueFd fd)
    : send_(std::move(send)), receive_(std::move(receive)), fd_(std::move(fd)) {
  record_.body.reserve(MAX_RECORD_BODY);
  body_.reserve(MAX_RECORD_BODY);
}

TunnelStatus send_frame(SessionWriter& writer, FrameType type, std::span<const uint8_t> payload) {
  return send_with(writer.fd(), writer.state(), type, payload, writer.record_buffer());
}

TunnelStatus send_frame(TunnelSession& session, FrameType type, std::span<const uint8_t> payload) {
  return send_with(session.fd(), session.send_state(), type, payload, session.record_buffer());
}

TunnelStatus send_data(SessionWriter& writer, size_t len) {
  if (writer.state().counter >= REKEY_AFTER_RECORDS) {
    // The record buffer holds the payload, so the Rekey record is sealed in a buffer of its own.
    SealedRecord rekey_record;
    if (auto rekeyed = rekey_if_due(writer.fd(), writer.state(), rekey_record); !rekeyed) {
      return rekeyed;
    }
  }
  if (auto sealed = seal_data(writer.state(), len, writer.record_buffer()); !sealed) {
    return Err{TunnelError::crypto(sealed.error())};
  }
  return write_record(writer.fd(), writer.record_buffer().header, writer.record_buffer().body);
}

TunnelResult<Frame> recv_frame(SessionReader& reader) {
  return receive_with(reader.fd(), reader.state(), reader.body_buffer());
}

TunnelResult<Frame> recv_frame(TunnelSession& session) {
  return receive_with(session.fd(), session.receive_state(), session.body_buffer());
}

TunnelResult<SessionHalves> split_session(TunnelSession&& session) {
  // Taking the session over here means a failure below destroys it: socket closed, keys wiped.
  TunnelSession owned = std::move(session);
  auto copy = dup_cloexec(owned.fd());
  if (!copy) {
    return Err{TunnelError::io(std::move(copy.error()))};
  }
  UniqueFd original = owned.release_fd();
  return SessionHalves{SessionWriter(std::move(owned.send_state()), std::move(original)),
                       SessionReader(std::move(owned.receive_state()), std::move(copy.value()))};
}

}  // namespace kovra
