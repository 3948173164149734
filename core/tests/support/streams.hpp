#pragma once
// Checked streams for the load and fault tests: a local program's SOCKS5 opening through the
// local proxy, and a loopback sink that proves every byte both ways. The client uploads `len`
// bytes of its seed's sequence; the sink answers with the BLAKE3 hash of what it received, then
// sends `len` bytes of the download sequence and ends its side at once, as a web server that
// closes after its reply does. Before it reads the download, the client waits a moment and
// writes a byte more: the tail of the download then waits in the local proxy's send queue while
// the stream's end has reached the proxy and the program's input is still coming, which is
// where an abrupt close loses a stream's last bytes. The client ends on the sink's end of stream.

#include <dirent.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kovra/crypto/blake3.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "loopback.hpp"

#if defined(__SANITIZE_THREAD__)
#define KOVRA_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVRA_TEST_TSAN 1
#endif
#endif

namespace kovra::test {

#ifdef KOVRA_TEST_TSAN
inline constexpr bool UNDER_TSAN = true;
#else
inline constexpr bool UNDER_TSAN = false;
#endif

inline constexpr size_t STREAM_CHUNK_LEN = 64 * 1024;
// How long the client lets the download gather before it writes its extra byte.
inline constexpr std::chrono::milliseconds STREAM_POKE_DELAY{50};
inline constexpr uint64_t DOWNLOAD_SEED_FLIP = 0x9E3779B97F4A7C15ull;
using Digest = std::array<uint8_t, 32>;

// ByteSequence is a seed's endless pseudo-random byte stream (splitmix64).
class ByteSequence {
 public:
  explicit ByteSequence(uint64_t seed) : state_(seed) {}
  void fill(std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); i += 8) {
      uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
    }
  }

 private:
  uint64_t state_;
};

inline Digest sequence_digest(uint64_t seed, uint64_t len) {
  ByteSequence seq(seed);
  blake3::Hasher h;
  std::vector<uint8_t> buf(STREAM_CHUNK_LEN);
  while (len > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    seq.fill(std::span(buf).first(n));
    h.update(std::span(buf).first(n));
    len -= n;
  }
  Digest d{};
  h.finalize(d);
  return d;
}

inline size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
  }
  return n;
}

inline void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
}

inline uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | in[i];
  }
  return v;
}

// serve_checked_stream is the sink's side of one stream.
inline void serve_checked_stream(UniqueFd fd, std::chrono::milliseconds timeout) {
  set_recv_timeout(fd.get(), timeout);
  set_send_timeout(fd.get(), timeout);
  std::array<uint8_t, 16> head{};
  if (!read_exact(fd.get(), head)) {
    return;
  }
  const uint64_t seed = get_u64(head.data());
  uint64_t left = get_u64(head.data() + 8);
  const uint64_t len = left;
  std::vector<uint8_t> buf(STREAM_CHUNK_LEN);
  blake3::Hasher h;
  while (left > 0) {
    auto got = recv_some(fd.get(), std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(left, buf.size()))));
    if (!got || *got == 0) {
      return;
    }
    h.update(std::span(buf).first(*got));
    left -= *got;
  }
  Digest d{};
  h.finalize(d);
  if (!write_all(fd.get(), d)) {
    return;
  }
  ByteSequence down(seed ^ DOWNLOAD_SEED_FLIP);
  for (left = len; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    down.fill(std::span(buf).first(n));
    if (!write_all(fd.get(), std::span(buf).first(n))) {
      return;
    }
    left -= n;
  }
  // The sink's side ends here; what the client still sends is read and dropped until it closes.
  ::shutdown(fd.get(), SHUT_WR);
  while (true) {
    auto got = recv_some(fd.get(), buf);
    if (!got || *got == 0) {
      return;
    }
  }
}

// CheckedSink accepts on its own loopback listener until destroyed; each stream runs on a
// detached thread, so a test can wait for all of them with wait_for_detached.
class CheckedSink {
 public:
  explicit CheckedSink(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto l = bind_loopback();
    listener_ = std::move(*l);
    port_ = port_of(listener_.get());
    set_nonblocking(listener_.get(), true);
    thread_ = JoinableThread([this, timeout] {
      while (!stop_.load()) {
        auto a = accept_connection(listener_.get());
        if (!a) {
          wait_readable(listener_.get(), std::chrono::milliseconds(5));
          continue;
        }
        set_nonblocking(a->fd.get(), false);
        auto fd = std::make_shared<UniqueFd>(std::move(a->fd));
        spawn_detached([fd, timeout] { serve_checked_stream(std::move(*fd), timeout); });
      }
    });
  }
  ~CheckedSink() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  JoinableThread thread_;
};

// socks_open connects to the local proxy on `proxy_port` and asks for 127.0.0.1:`port`; it
// returns the socket once the proxy reported success, or an empty one.
inline UniqueFd socks_open(uint16_t proxy_port, uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  UniqueFd fd = connect_loopback(proxy_port, timeout);
  if (!fd.valid()) {
    return fd;
  }
  const std::array<uint8_t, 13> request{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                                        static_cast<uint8_t>(port)};
  std::array<uint8_t, 12> reply{};
  if (!write_all(fd.get(), request) || !read_exact(fd.get(), reply) || reply[0] != 5 || reply[1] != 0 ||
      reply[2] != 5 || reply[3] != 0) {
    return UniqueFd();
  }
  return fd;
}

// StreamResult says how far one checked stream got.
enum class StreamResult { Ok, OpenFailed, UploadFailed, HashMismatch, DownloadFailed, DownloadMismatch, NoEnd };

// run_checked_stream runs the client's side over an opened stream: upload, hash check,
// download check, close. `after_chunk`, given the bytes uploaded so far, may hold the upload
// back, for streams that must outlast something else.
inline StreamResult run_checked_stream(int fd, uint64_t seed, uint64_t len,
                                       const std::function<void(uint64_t)>& after_chunk = {}) {
  std::array<uint8_t, 16> head{};
  put_u64(head.data(), seed);
  put_u64(head.data() + 8, len);
  if (!write_all(fd, head)) {
    return StreamResult::UploadFailed;
  }
  ByteSequence up(seed);
  std::vector<uint8_t> buf(STREAM_CHUNK_LEN);
  for (uint64_t left = len; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    up.fill(std::span(buf).first(n));
    if (!write_all(fd, std::span(buf).first(n))) {
      return StreamResult::UploadFailed;
    }
    left -= n;
    if (after_chunk) {
      after_chunk(len - left);
    }
  }
  Digest got{};
  if (!read_exact(fd, got)) {
    return StreamResult::UploadFailed;
  }
  if (got != sequence_digest(seed, len)) {
    return StreamResult::HashMismatch;
  }
  std::this_thread::sleep_for(STREAM_POKE_DELAY);
  const uint8_t poke = 0x2A;
  if (!write_all(fd, std::span<const uint8_t>(&poke, 1))) {
    return StreamResult::DownloadFailed;
  }
  blake3::Hasher h;
  for (uint64_t left = len; left > 0;) {
    auto n = recv_some(fd, std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(left, buf.size()))));
    if (!n || *n == 0) {
      return StreamResult::DownloadFailed;
    }
    h.update(std::span(buf).first(*n));
    left -= *n;
  }
  Digest down{};
  h.finalize(down);
  if (down != sequence_digest(seed ^ DOWNLOAD_SEED_FLIP, len)) {
    return StreamResult::DownloadMismatch;
  }
  uint8_t b;
  auto end = recv_some(fd, std::span<uint8_t>(&b, 1));
  return end && *end == 0 ? StreamResult::Ok : StreamResult::NoEnd;
}

}  // namespace kovra::test
