#pragma once
// Socket helpers: whole reads and writes (sends without SIGPIPE) and best-effort socket options.
// Raw recv and send calls live here and nowhere else. A call that a signal interrupts is made
// again for what is left of the socket's time-out, so neither a signal handler nor a stop and
// continue of the process (which interrupts calls that carry a time-out) ends a stream or
// stretches its time limit.

#include <sys/uio.h>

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

// write_all_pieces is write_all for several buffers in order, in as few calls as the socket
// takes them. It uses `pieces` up on the way: afterwards they describe what was not sent.
IoStatus write_all_pieces(int fd, std::span<iovec> pieces);

// recv_some is one receive: the byte count (0 at end of stream) or the error; a socket
// time-out is WouldBlock.
IoResult<size_t> recv_some(int fd, std::span<uint8_t> out);

// recv_scattered is recv_some into several buffers, filled in order.
IoResult<size_t> recv_scattered(int fd, std::span<const iovec> areas);

// wait_sent waits until the peer has acknowledged every byte written to `fd` (after a shutdown
// for writing, its end of stream too), or until `limit` has passed. It returns whether
// everything was taken; an error counts as nothing left to wait for.
bool wait_sent(int fd, std::chrono::milliseconds limit);

// Best-effort options: each returns whether it took effect, and callers may ignore it.
bool set_nodelay(int fd);
bool set_recv_timeout(int fd, std::chrono::microseconds timeout);
bool set_send_timeout(int fd, std::chrono::microseconds timeout);
bool set_nonblocking(int fd, bool on);
// set_reset_on_close makes the last close of the socket abort the connection with a reset
// instead of ending it in order, so the peer cannot take a cut stream for a complete one.
bool set_reset_on_close(int fd);

// dup_cloexec duplicates a descriptor with close-on-exec, at the lowest free number >= 3.
IoResult<UniqueFd> dup_cloexec(int fd);

}  // namespace kovra
