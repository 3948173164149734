/*
 * Runs both ends of a checked transfer whose bytes all follow from a seed, so neither end needs a
 * stored copy. The client sends a 16-byte head with seed and length, then the upload. The server
 * answers with the digest of what it received, then sends an equally long sequence from a changed
 * seed and ends its side. Both ends must keep this order, because nothing but the byte counts
 * separates the parts.
 */
#include "support/streams.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "kovra/crypto/blake3.hpp"
#include "kovra/transport/base/socket_io.hpp"

namespace kovra::test {
namespace {

void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first, as get_u64 reads it: 258 becomes six zeros, then 1 and 2.
    out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
}

uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | in[i];
  }
  return v;
}

}  // namespace

void ByteSequence::fill(std::span<uint8_t> out) {
  // Each step makes 8 bytes and a short last block drops the rest: 12 bytes take two steps and
  // lose 4 bytes. Splitting a sequence at other than multiples of 8 therefore changes it.
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
  }
}

Digest sequence_digest(uint64_t seed, uint64_t len) {
  ByteSequence seq(seed);
  blake3::Hasher h;
  std::vector<uint8_t> buf(STREAM_CHUNK_LEN);
  while (len > 0) {
    // Uses the same chunk sizes as the sending loops, so that fill cuts the sequence at the same
    // places.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    seq.fill(std::span(buf).first(n));
    h.update(std::span(buf).first(n));
    len -= n;
  }
  Digest d{};
  h.finalize(d);
  return d;
}

void serve_checked_stream(UniqueFd fd) {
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
    // Received pieces may have any size, because the hash, unlike fill, does not depend on how the
    // bytes are split.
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
  // The changed seed makes the download differ from the upload, so a path that merely echoes bytes
  // fails the client's check.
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
  // Closing a TCP socket with unread input can send a reset, which may cost the client the end of
  // the download.
  while (true) {
    auto got = recv_some(fd.get(), buf);
    if (!got || *got == 0) {
      return;
    }
  }
}

UniqueFd socks_open(uint16_t proxy_port, uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd = connect_loopback(proxy_port, timeout);
  if (!fd.valid()) {
    return fd;
  }
  const std::array<uint8_t, 13> request{
      5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  // Two bytes of method choice and ten of connect reply, the length it has with an IPv4 address.
  // Reading exactly these leaves the stream's own bytes untouched.
  std::array<uint8_t, 12> reply{};
  if (!write_all(fd.get(), request) || !read_exact(fd.get(), reply) || reply[0] != 5 || reply[1] != 0 ||
      reply[2] != 5 || reply[3] != 0) {
    return UniqueFd();
  }
  return fd;
}

StreamResult run_checked_stream(int fd, uint64_t seed, uint64_t len, const std::function<void(uint64_t)>& after_chunk) {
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
      // Passes the bytes sent so far, ending with `len`; an empty stream makes no call.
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
  // The server reads this byte only after writing the whole download, so upstream data is under
  // way while downstream data flows.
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
  // The download loop never asks past `len`, so an extra byte shows up here and gives NoEnd, as
  // does an error or a time-out.
  auto end = recv_some(fd, std::span<uint8_t>(&b, 1));
  return end && *end == 0 ? StreamResult::Ok : StreamResult::NoEnd;
}

}  // namespace kovra::test
