#pragma once
// Socket helpers: whole reads and writes (interrupted calls retried, sends without SIGPIPE) and
// best-effort socket options. Raw recv and send calls live here and nowhere else.

#include <chrono>
#include <cstdint>
#include <span>

#include "kovra/transport/base/io_error.hpp"
#include "kovra/transport/base/result.hpp"
#include "kovra/transport/base/unique_fd.hpp"

namespace kovra {

using IoStatus = Status<IoError>;
template <class T>
using IoResult = Result<T, IoError>;

// read_exact fills `out` completely. An end of stream first is UnexpectedEof with
// "failed to fill whole buffer"; a socket time-out is WouldBlock.
IoStatus read_exact(int fd, std::span<uint8_t> out);

// write_all sends every byte. A send that accepts nothing is WriteZero with
// "failed to write whole buffer".
IoStatus write_all(int fd, std::span<const uint8_t> data);

// write_all_more is write_all for a piece that the next write completes (a record header before
// its body): the bytes are held back and leave together with the next write, so a record costs
// one segment and one wake-up of the reader instead of two, while TCP_NODELAY stays on.
IoStatus write_all_more(int fd, std::span<const uint8_t> data);

// recv_some is one receive call: the byte count (0 at end of stream) or the error. An
// interrupted call is reported as such, not retried.
IoResult<size_t> recv_some(int fd, std::span<uint8_t> out);

// Best-effort options: each returns whether it took effect, and callers may ignore it.
bool set_nodelay(int fd);
bool set_recv_timeout(int fd, std::chrono::microseconds timeout);
bool set_send_timeout(int fd, std::chrono::microseconds timeout);
bool set_nonblocking(int fd, bool on);

// dup_cloexec duplicates a descriptor with close-on-exec, at the lowest free number >= 3.
IoResult<UniqueFd> dup_cloexec(int fd);

}  // namespace kovra
