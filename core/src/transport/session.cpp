#include "kovra/transport/session.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>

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

// open_frames opens the records `take` hands over, one after another, and returns the first
// frame that is not a Rekey. A Rekey moves the receive state to the next key; one right after
// another is refused. `after_rekey` carries that across calls for a taker that may stop between
// the two records (it returns nothing when it has no record at hand).
template <class Take>
TunnelResult<std::optional<Frame>> open_frames(CipherState& state, bool& after_rekey, Take take) {
  for (;;) {
    auto record = take();
    if (!record) {
      return Err{std::move(record.error())};
    }
    if (!record->has_value()) {
      return std::optional<Frame>();
    }
    auto frame = open_record(state, (*record)->header, (*record)->body);
    if (!frame) {
      return Err{std::move(frame.error())};
    }
    if (frame->type != FrameType::Rekey) {
      after_rekey = false;
      return std::optional<Frame>(*frame);
    }
    // A peer that sends Rekey after Rekey would make this loop forever without delivering data.
    if (after_rekey) {
      return Err{TunnelError::remote("excessive consecutive rekey frames")};
    }
    if (auto next = state.rekey(); !next) {
      return Err{TunnelError::crypto(next.error())};
    }
    after_rekey = true;
  }
}

// An exact read's record: the header on its own and the body in the session's buffer.
struct ReadRecord {
  std::span<const uint8_t, RECORD_HEADER_LEN> header;
  std::span<uint8_t> body;
};

TunnelResult<Frame> receive_exactly(int fd, CipherState& state, std::vector<uint8_t>& body) {
  std::array<uint8_t, RECORD_HEADER_LEN> header{};
  bool after_rekey = false;
  auto frame = open_frames(state, after_rekey, [&]() -> TunnelResult<std::optional<ReadRecord>> {
    if (auto got = read_record(fd, CONTENT_TYPE_APPLICATION_DATA, MAX_RECORD_BODY, header, body); !got) {
      return Err{std::move(got.error())};
    }
    return std::optional<ReadRecord>(ReadRecord{header, body});
  });
  if (!frame) {
    return Err{std::move(frame.error())};
  }
  return **frame;  // an exact read always hands over a record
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

SessionWriter::SessionWriter(CipherState send, UniqueFd fd) : send_(std::move(send)), fd_(std::move(fd)), records_(1) {
  records_.front().body.reserve(MAX_RECORD_BODY);
}

SessionReader::SessionReader(CipherState receive, UniqueFd fd) : receive_(std::move(receive)), fd_(std::move(fd)) {}

std::span<const uint8_t> SessionReader::receive_buffer() const {
  return {buffer_.get(), buffer_ ? RECEIVE_BUFFER_LEN : 0};
}

TunnelResult<std::optional<SessionReader::Record>> SessionReader::take_record(bool may_receive) {
  for (;;) {
    const size_t held = end_ - start_;
    if (held >= RECORD_HEADER_LEN) {
      // The header is judged as soon as it is in, before its body is waited for.
      const std::span<const uint8_t, RECORD_HEADER_LEN> header(buffer_.get() + start_, RECORD_HEADER_LEN);
      auto len = check_record_header(header, CONTENT_TYPE_APPLICATION_DATA, MAX_RECORD_BODY);
      if (!len) {
        return Err{std::move(len.error())};
      }
      if (held - RECORD_HEADER_LEN >= *len) {
        Record record{header, std::span<uint8_t>(buffer_.get() + start_ + RECORD_HEADER_LEN, *len)};
        start_ += RECORD_HEADER_LEN + *len;
        return std::optional<Record>(record);
      }
    }
    if (!may_receive) {
      return std::optional<Record>();
    }
    if (!buffer_) {
      buffer_ = std::make_unique_for_overwrite<uint8_t[]>(RECEIVE_BUFFER_LEN);
    }
    // Receives go on at the end while a whole record still fits there, so the record one
    // completes lies in one piece. Only then does the part of a record already here move to the
    // front: once per several records rather than on every receive.
    if (held == 0) {
      start_ = 0;
      end_ = 0;
    } else if (RECEIVE_BUFFER_LEN - start_ < RECORD_HEADER_LEN + MAX_RECORD_BODY) {
      std::memmove(buffer_.get(), buffer_.get() + start_, held);
      start_ = 0;
      end_ = held;
    }
    auto got = recv_some(fd_.get(), std::span<uint8_t>(buffer_.get() + end_, RECEIVE_BUFFER_LEN - end_));
    if (!got) {
      return Err{TunnelError::io(std::move(got.error()))};
    }
    if (*got == 0) {
      return Err{TunnelError::io(IoError::unexpected_eof())};
    }
    end_ += *got;
  }
}

TunnelResult<std::optional<Frame>> SessionReader::next_frame(bool may_receive) {
  return open_frames(receive_, after_rekey_, [&] { return take_record(may_receive); });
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

IoResult<size_t> receive_data(SessionWriter& writer, int source) {
  std::vector<SealedRecord>& records = writer.records_;
  std::array<iovec, SEND_BATCH_RECORDS> areas{};
  for (size_t i = 0; i < records.size(); ++i) {
    const std::span<uint8_t> area = data_area(records[i]);
    areas[i] = iovec{area.data(), area.size()};
  }
  auto got = recv_scattered(source, std::span<const iovec>(areas.data(), records.size()));
  if (got && records.size() == 1 && *got == MAX_FRAME_PAYLOAD) {
    // A receive that filled the one record says the source has more waiting than a record holds.
    records.resize(SEND_BATCH_RECORDS);
    for (SealedRecord& record : records) {
      record.body.reserve(MAX_RECORD_BODY);
    }
  }
  return got;
}

TunnelStatus send_data(SessionWriter& writer, size_t len) {
  std::vector<SealedRecord>& records = writer.records_;
  const size_t count = std::max<size_t>(1, (len + MAX_FRAME_PAYLOAD - 1) / MAX_FRAME_PAYLOAD);
  if (count > records.size()) {
    return Err{TunnelError::crypto(CryptoError::frame_too_large(len))};
  }
  std::array<iovec, 2 * SEND_BATCH_RECORDS> pieces{};
  size_t sealed = 0;  // records sealed and not yet written
  auto write_sealed = [&]() -> TunnelStatus {
    auto sent = write_all_pieces(writer.fd(), std::span<iovec>(pieces.data(), 2 * sealed));
    sealed = 0;
    if (!sent) {
      return Err{TunnelError::io(std::move(sent.error()))};
    }
    return OK;
  };
  for (size_t i = 0; i < count; ++i) {
    if (writer.state().counter >= REKEY_AFTER_RECORDS) {
      // The records sealed before it go first; the records hold payload, so the Rekey record is
      // sealed in a buffer of its own.
      if (auto sent = write_sealed(); !sent) {
        return sent;
      }
      SealedRecord rekey_record;
      if (auto rekeyed = rekey_if_due(writer.fd(), writer.state(), rekey_record); !rekeyed) {
        return rekeyed;
      }
    }
    SealedRecord& record = records[i];
    if (auto done = seal_data(writer.state(), std::min(len - i * MAX_FRAME_PAYLOAD, MAX_FRAME_PAYLOAD), record);
        !done) {
      // What was sealed before goes out as it would have one record at a time.
      if (auto sent = write_sealed(); !sent) {
        return sent;
      }
      return Err{TunnelError::crypto(done.error())};
    }
    pieces[2 * sealed] = iovec{record.header.data(), record.header.size()};
    pieces[2 * sealed + 1] = iovec{record.body.data(), record.body.size()};
    ++sealed;
  }
  return write_sealed();
}

TunnelResult<Frame> recv_frame(SessionReader& reader) {
  auto frame = reader.next_frame(true);
  if (!frame) {
    return Err{std::move(frame.error())};
  }
  return **frame;  // receiving is allowed, so a frame or an error comes back
}

TunnelResult<std::optional<Frame>> recv_buffered_frame(SessionReader& reader) { return reader.next_frame(false); }

TunnelResult<Frame> recv_frame(TunnelSession& session) {
  return receive_exactly(session.fd(), session.receive_state(), session.body_buffer());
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
