// Fuzzes the receiving side of a session on arbitrary bytes: read_record and open_record under a
// fixed key, with the rekey handling of recv_frame, over a socket pair. The seeds are streams a
// real sender wrote under the same key, so mutations reach the authentic paths too. Every frame
// delivered must fit a record, and every refusal has its text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/session.hpp"
#include "support/loopback.hpp"

namespace {

constexpr std::array<uint8_t, 32> KEY = {9, 8, 7, 6, 5};
constexpr size_t MAX_STREAM_INPUT = 128 * 1024;  // well inside a socket pair's buffer

using Frames = std::vector<std::pair<kovra::FrameType, std::string>>;

// stream writes `frames` as a real sender under KEY and returns the bytes on the wire.
std::string stream(const Frames& frames) {
  using namespace kovra;
  kovra::test::SocketPair p(kovra::test::NO_TIMEOUT);
  SessionWriter writer{CipherState(KEY), std::move(p.a)};
  for (const auto& [type, payload] : frames) {
    const std::span<const uint8_t> bytes = as_bytes(payload);
    if (type == FrameType::Rekey) {
      // send_frame rekeys only when due; a Rekey frame is sealed under the old key, then both
      // sides move on.
      if (!seal_frame(writer.state(), type, {}, writer.record_buffer()) ||
          !write_all(writer.fd(), writer.record_buffer().header) ||
          !write_all(writer.fd(), writer.record_buffer().body) || !writer.state().rekey()) {
        std::abort();
      }
      continue;
    }
    if (!send_frame(writer, type, bytes)) {
      std::abort();
    }
  }
  { SessionWriter closing = std::move(writer); }
  return kovra::test::read_to_end(p.b.get());
}

std::vector<std::string> seeds() {
  using kovra::FrameType;
  return {
      stream({{FrameType::Connect, kovra::fuzz::connect_seed(443, "example.org")}, {FrameType::Close, ""}}),
      stream({{FrameType::Data, std::string(1000, 'd')}, {FrameType::Rekey, ""}, {FrameType::Data, "after"}}),
      stream({{FrameType::Rekey, ""}, {FrameType::Rekey, ""}, {FrameType::Data, "never"}}),
      stream({{FrameType::Ping, "12345678"}, {FrameType::Error, "target refused"}}),
      stream({{FrameType::Data, std::string(kovra::MAX_FRAME_PAYLOAD, 'x')}}),
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::write_fuzz_seeds("record_stream", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  if (size > MAX_STREAM_INPUT) {
    return 0;
  }
  kovra::test::SocketPair p(kovra::test::NO_TIMEOUT);
  if (!write_all(p.a.get(), std::span<const uint8_t>(data, size))) {
    std::abort();
  }
  p.a.reset();  // the reader meets the end of the stream after the input

  SessionReader reader(CipherState(KEY), std::move(p.b));
  for (size_t frames = 0;; ++frames) {
    auto frame = recv_frame(reader);
    if (!frame) {
      if (frame.error().display_text().empty()) {
        std::abort();
      }
      break;
    }
    const auto body = reader.receive_buffer();
    if (frame->type == FrameType::Rekey || frame->payload.size() > MAX_FRAME_PAYLOAD ||
        frame->payload.data() < body.data() ||
        frame->payload.data() + frame->payload.size() > body.data() + body.size()) {
      std::abort();
    }
    if (frames > size) {
      std::abort();  // every frame costs input bytes
    }
  }
  return 0;
}
