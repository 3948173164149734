/*
 * Reserves consecutive slices of a fixed output buffer.
 */
#include "kovra/transport/base/byte_reader.hpp"

#include "kovra/transport/base/fatal.hpp"

namespace kovra {

std::span<uint8_t> ByteWriter::room(size_t n) {
  // Comparing against the space left keeps a huge n from wrapping past the check.
  if (n > out_.size() - pos_) {
    fatal("ByteWriter: message larger than its buffer");
  }
  auto p = out_.subspan(pos_, n);
  pos_ += n;
  return p;
}

}  // namespace kovra
