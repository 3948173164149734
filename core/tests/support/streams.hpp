#pragma once
// Checked streams for the load and fault tests: a local program's SOCKS5 opening through the
// local proxy, and a loopback sink that proves every byte both ways. The client uploads `len`
// bytes of its seed's sequence; the sink answers with the BLAKE3 hash of what it received, then
// sends `len` bytes of the download sequence and ends its side at once, as a web server that
// closes after its reply does. Before it reads the download, the client waits a moment and
// writes a byte more: the tail of the download then waits in the local proxy's send queue while
// the stream's end has reached the proxy and the program's input is still coming, which is
// where an abrupt close loses a stream's last bytes. The client ends on the sink's end of stream.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "kovra/transport/base/unique_fd.hpp"
#include "support/loopback.hpp"

namespace kovra::test {

inline constexpr size_t STREAM_CHUNK_LEN = 64 * 1024;
// How long the client lets the download gather before it writes its extra byte.
inline constexpr std::chrono::milliseconds STREAM_POKE_DELAY{50};
inline constexpr uint64_t DOWNLOAD_SEED_FLIP = 0x9E3779B97F4A7C15ull;
using Digest = std::array<uint8_t, 32>;

// ByteSequence is a seed's endless pseudo-random byte stream (splitmix64).
class ByteSequence {
 public:
  explicit ByteSequence(uint64_t seed) : state_(seed) {}
  void fill(std::span<uint8_t> out);

 private:
  uint64_t state_;
};

// sequence_digest is the BLAKE3 hash of the first `len` bytes of a seed's sequence.
Digest sequence_digest(uint64_t seed, uint64_t len);

// serve_checked_stream is the sink's side of one stream.
void serve_checked_stream(UniqueFd fd);

// CheckedSink accepts on its own loopback listener until destroyed; each stream runs on a
// detached thread, so a test can wait for all of them with wait_for_detached.
class CheckedSink : public LoopbackService {
 public:
  explicit CheckedSink(std::chrono::milliseconds timeout = std::chrono::seconds(60))
      : LoopbackService(serve_checked_stream, {.timeout = timeout, .detached = true}) {}
};

// socks_open connects to the local proxy on `proxy_port` and asks for 127.0.0.1:`port`; it
// returns the socket once the proxy reported success, or an empty one.
UniqueFd socks_open(uint16_t proxy_port, uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// StreamResult says how far one checked stream got.
enum class StreamResult { Ok, OpenFailed, UploadFailed, HashMismatch, DownloadFailed, DownloadMismatch, NoEnd };

// run_checked_stream runs the client's side over an opened stream: upload, hash check,
// download check, close. `after_chunk`, given the bytes uploaded so far, may hold the upload
// back, for streams that must outlast something else.
StreamResult run_checked_stream(int fd, uint64_t seed, uint64_t len,
                                const std::function<void(uint64_t)>& after_chunk = {});

}  // namespace kovra::test
