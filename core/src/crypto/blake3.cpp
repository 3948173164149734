#include "kovra/crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kovra/crypto/secret.hpp"
#include "kovra/transport/base/byte_reader.hpp"

namespace kovra::blake3 {
namespace {

constexpr std::array<uint32_t, 8> IV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t CHUNK_START = 1u << 0;
constexpr uint32_t CHUNK_END = 1u << 1;
constexpr uint32_t PARENT = 1u << 2;
constexpr uint32_t ROOT = 1u << 3;
constexpr uint32_t KEYED_HASH = 1u << 4;
constexpr uint32_t DERIVE_KEY_CONTEXT = 1u << 5;
constexpr uint32_t DERIVE_KEY_MATERIAL = 1u << 6;

constexpr size_t BLOCKS_PER_CHUNK = CHUNK_LEN / BLOCK_LEN;

constexpr std::array<uint8_t, 16> MSG_PERMUTATION = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Each round reads the message words through its own row of this table, so the words are never
// shuffled at run time: row r is the permutation applied r times.
constexpr auto MSG_SCHEDULE = [] {
  std::array<std::array<uint8_t, 16>, 7> schedule{};
  for (uint8_t i = 0; i < 16; ++i) {
    schedule[0][i] = i;
  }
  for (size_t r = 1; r < schedule.size(); ++r) {
    for (size_t i = 0; i < 16; ++i) {
      schedule[r][i] = schedule[r - 1][MSG_PERMUTATION[i]];
    }
  }
  return schedule;
}();

#define KOVRA_INLINE [[gnu::always_inline]] inline

KOVRA_INLINE uint32_t load_le32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap32(w);
  }
  return w;
}

KOVRA_INLINE void store_le32(uint8_t* p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap32(w);
  }
  std::memcpy(p, &w, sizeof w);
}

KOVRA_INLINE void load_block(const uint8_t* p, uint32_t* m) {
  for (size_t i = 0; i < 16; ++i) {
    m[i] = load_le32(p + 4 * i);
  }
}

KOVRA_INLINE void g(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t x, uint32_t y) {
  a = a + b + x;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 12);
  a = a + b + y;
  d = std::rotr(d ^ a, 8);
  c = c + d;
  b = std::rotr(b ^ c, 7);
}

// The rounds read message words through one of these: words already in memory, or straight from
// the caller's bytes, which spares copying each input block before it is compressed.
struct WordMessage {
  const uint32_t* words;
  KOVRA_INLINE uint32_t operator[](size_t i) const { return words[i]; }
};
struct ByteMessage {
  const uint8_t* bytes;
  KOVRA_INLINE uint32_t operator[](size_t i) const { return load_le32(bytes + 4 * i); }
};

template <size_t R, class Message>
KOVRA_INLINE void round(uint32_t* v, Message m) {
  constexpr const std::array<uint8_t, 16>& s = MSG_SCHEDULE[R];
  // Columns, then diagonals.
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// compress_rounds leaves in v the state after the seven rounds, before the final feed-forward.
template <class Message>
KOVRA_INLINE void compress_rounds(uint32_t* v, const uint32_t* cv, Message m, uint64_t counter, uint32_t block_len,
                                  uint32_t flags) {
  for (size_t i = 0; i < 8; ++i) {
    v[i] = cv[i];
  }
  v[8] = IV[0];
  v[9] = IV[1];
  v[10] = IV[2];
  v[11] = IV[3];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  round<0>(v, m);
  round<1>(v, m);
  round<2>(v, m);
  round<3>(v, m);
  round<4>(v, m);
  round<5>(v, m);
  round<6>(v, m);
}

// compress_cv replaces cv with the chaining value of one block: the first half of the output.
template <class Message>
void compress_cv(uint32_t* cv, Message m, uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t v[16];
  compress_rounds(v, cv, m, counter, block_len, flags);
  for (size_t i = 0; i < 8; ++i) {
    cv[i] = v[i] ^ v[i + 8];
  }
}

void compress_bytes_cv(uint32_t* cv, const uint8_t* block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  compress_cv(cv, ByteMessage{block}, counter, block_len, flags);
}

// hash_chunk compresses one whole chunk taken straight from the input, known not to be the root.
void hash_chunk(const uint32_t* key, const uint8_t* chunk, uint64_t chunk_counter, uint32_t flags, uint32_t* cv) {
  std::copy_n(key, 8, cv);
  compress_bytes_cv(cv, chunk, chunk_counter, BLOCK_LEN, flags | CHUNK_START);
  for (size_t b = 1; b + 1 < BLOCKS_PER_CHUNK; ++b) {
    compress_bytes_cv(cv, chunk + b * BLOCK_LEN, chunk_counter, BLOCK_LEN, flags);
  }
  compress_bytes_cv(cv, chunk + (BLOCKS_PER_CHUNK - 1) * BLOCK_LEN, chunk_counter, BLOCK_LEN, flags | CHUNK_END);
}

void parent_cv(const uint32_t* left, const uint32_t* right, const uint32_t* key, uint32_t flags, uint32_t* out) {
  uint32_t m[16];
  std::copy_n(left, 8, m);
  std::copy_n(right, 8, m + 8);
  std::copy_n(key, 8, out);
  compress_cv(out, WordMessage{m}, 0, BLOCK_LEN, flags | PARENT);
}

// Output is the last compression of a tree, held back because only the caller knows whether it
// is the root (then it is run once per 64 bytes of output) or feeds a parent. It can hold key
// material, so it wipes itself.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { wipe(this, sizeof *this); }

  // set_last_block loads a chunk's final, possibly partial, block; the rest is zero padding.
  void set_last_block(const uint8_t* bytes, size_t len) {
    uint8_t padded[BLOCK_LEN] = {};
    if (len > 0) {
      std::memcpy(padded, bytes, len);
    }
    load_block(padded, block);
    wipe(padded, sizeof padded);
    block_len = static_cast<uint32_t>(len);
  }

  // become_parent turns this node into the parent of `left` and itself.
  void become_parent(const uint32_t* left, const uint32_t* key, uint32_t mode_flags) {
    compress_cv(cv, WordMessage{block}, counter, block_len, flags);
    std::copy_n(cv, 8, block + 8);
    std::copy_n(left, 8, block);
    std::copy_n(key, 8, cv);
    counter = 0;
    block_len = BLOCK_LEN;
    flags = mode_flags | PARENT;
  }

  void root_bytes(std::span<uint8_t> out) const {
    uint8_t* dst = out.data();
    size_t remaining = out.size();
    for (uint64_t output_block = 0; remaining > 0; ++output_block) {
      uint32_t v[16];
      compress_rounds(v, cv, WordMessage{block}, output_block, block_len, flags | ROOT);
      for (size_t i = 0; i < 8; ++i) {
        v[i] ^= v[i + 8];
        v[i + 8] ^= cv[i];
      }
      if (remaining >= BLOCK_LEN) {
        for (size_t i = 0; i < 16; ++i) {
          store_le32(dst + 4 * i, v[i]);
        }
        dst += BLOCK_LEN;
        remaining -= BLOCK_LEN;
      } else {
        uint8_t bytes[BLOCK_LEN];
        for (size_t i = 0; i < 16; ++i) {
          store_le32(bytes + 4 * i, v[i]);
        }
        std::memcpy(dst, bytes, remaining);
        remaining = 0;
      }
    }
  }
};

std::array<uint32_t, 8> key_words_of(std::span<const uint8_t, KEY_LEN> key) {
  std::array<uint32_t, 8> words;
  for (size_t i = 0; i < 8; ++i) {
    words[i] = load_le32(key.data() + 4 * i);
  }
  return words;
}

// one_shot hashes a whole input in one go. An input of one chunk or less, which is what the
// handshake mostly hashes, is compressed straight from the caller's buffer with no hasher state;
// longer inputs go through the Hasher that make_hasher starts for the same mode.
template <class MakeHasher>
void one_shot(std::span<const uint32_t, 8> key, uint32_t flags, std::span<const uint8_t> input, std::span<uint8_t> out,
              MakeHasher make_hasher) {
  if (input.size() > CHUNK_LEN) {
    Hasher hasher = make_hasher();
    hasher.update(input);
    hasher.finalize(out);
    return;
  }
  Output node;
  std::copy_n(key.data(), 8, node.cv);
  const uint8_t* p = input.data();
  size_t remaining = input.size();
  uint32_t start = CHUNK_START;
  while (remaining > BLOCK_LEN) {
    compress_bytes_cv(node.cv, p, 0, BLOCK_LEN, flags | start);
    start = 0;
    p += BLOCK_LEN;
    remaining -= BLOCK_LEN;
  }
  node.set_last_block(p, remaining);
  node.counter = 0;
  node.flags = flags | start | CHUNK_END;
  node.root_bytes(out);
}

std::array<uint32_t, 8> context_key(std::string_view context) {
  std::array<uint8_t, KEY_LEN> bytes;
  const std::span<const uint8_t> text = as_bytes(context);
  one_shot(IV, DERIVE_KEY_CONTEXT, text, bytes, [&] { return Hasher(); });
  return key_words_of(bytes);
}

}  // namespace

Hasher::Hasher() : Hasher(IV, 0) {}

Hasher::Hasher(std::span<const uint32_t, 8> key_words, uint32_t flags) : flags_(flags) {
  std::copy_n(key_words.data(), 8, key_.data());
  chunk_cv_ = key_;
}

Hasher Hasher::keyed(std::span<const uint8_t, KEY_LEN> key) {
  std::array<uint32_t, 8> words = key_words_of(key);
  Hasher hasher(words, KEYED_HASH);
  wipe(words.data(), sizeof words);
  return hasher;
}

Hasher Hasher::derive_key(std::string_view context) { return Hasher(context_key(context), DERIVE_KEY_MATERIAL); }

Hasher::Hasher(const Hasher& other)
    : key_(other.key_),
      flags_(other.flags_),
      chunk_cv_(other.chunk_cv_),
      chunk_counter_(other.chunk_counter_),
      block_len_(other.block_len_),
      blocks_compressed_(other.blocks_compressed_),
      stack_len_(other.stack_len_),
      stack_used_(other.stack_len_) {
  // Only the live part is copied: the rest of the source may never have been written.
  std::copy_n(other.block_.data(), block_len_, block_.data());
  std::copy_n(other.stack_.data(), stack_len_, stack_.data());
}

Hasher& Hasher::operator=(const Hasher& other) {
  if (this != &other) {
    wipe_state();
    key_ = other.key_;
    flags_ = other.flags_;
    chunk_cv_ = other.chunk_cv_;
    chunk_counter_ = other.chunk_counter_;
    block_len_ = other.block_len_;
    blocks_compressed_ = other.blocks_compressed_;
    stack_len_ = other.stack_len_;
    stack_used_ = other.stack_len_;
    std::copy_n(other.block_.data(), block_len_, block_.data());
    std::copy_n(other.stack_.data(), stack_len_, stack_.data());
  }
  return *this;
}

Hasher::~Hasher() { wipe_state(); }

void Hasher::wipe_state() {
  wipe(key_.data(), sizeof key_);
  wipe(chunk_cv_.data(), sizeof chunk_cv_);
  wipe(block_.data(), sizeof block_);
  wipe(stack_.data(), stack_used_ * sizeof stack_[0]);
  block_len_ = 0;
  stack_len_ = 0;
  stack_used_ = 0;
}

void Hasher::push_chaining_value(std::span<const uint32_t, 8> cv, uint64_t total_chunks) {
  // Every completed pair of subtrees merges at once; the root is never among them, because a
  // chunk is only pushed once more input has followed it.
  std::array<uint32_t, 8> merged;
  std::copy_n(cv.data(), 8, merged.data());
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    parent_cv(stack_[stack_len_].data(), merged.data(), key_.data(), flags_, merged.data());
    total_chunks >>= 1;
  }
  stack_[stack_len_] = merged;
  ++stack_len_;
  stack_used_ = std::max(stack_used_, stack_len_);
}

void Hasher::update(std::span<const uint8_t> input) {
  const uint8_t* p = input.data();
  size_t remaining = input.size();
  while (remaining > 0) {
    // A full buffered block with input after it is not the last one, so it can go now.
    if (block_len_ == BLOCK_LEN) {
      const uint32_t start = blocks_compressed_ == 0 ? CHUNK_START : 0;
      if (blocks_compressed_ + 1u == BLOCKS_PER_CHUNK) {
        compress_bytes_cv(chunk_cv_.data(), block_.data(), chunk_counter_, BLOCK_LEN, flags_ | start | CHUNK_END);
        push_chaining_value(chunk_cv_, chunk_counter_ + 1);
        chunk_cv_ = key_;
        ++chunk_counter_;
        blocks_compressed_ = 0;
      } else {
        compress_bytes_cv(chunk_cv_.data(), block_.data(), chunk_counter_, BLOCK_LEN, flags_ | start);
        ++blocks_compressed_;
      }
      block_len_ = 0;
    }
    // With the buffer empty, whole chunks and blocks that have more input after them are
    // compressed straight from the input, sparing the copy.
    if (block_len_ == 0) {
      if (blocks_compressed_ == 0) {
        while (remaining > CHUNK_LEN) {
          std::array<uint32_t, 8> cv;
          hash_chunk(key_.data(), p, chunk_counter_, flags_, cv.data());
          push_chaining_value(cv, chunk_counter_ + 1);
          ++chunk_counter_;
          p += CHUNK_LEN;
          remaining -= CHUNK_LEN;
        }
      }
      while (remaining > BLOCK_LEN && blocks_compressed_ + 1u < BLOCKS_PER_CHUNK) {
        const uint32_t start = blocks_compressed_ == 0 ? CHUNK_START : 0;
        compress_bytes_cv(chunk_cv_.data(), p, chunk_counter_, BLOCK_LEN, flags_ | start);
        ++blocks_compressed_;
        p += BLOCK_LEN;
        remaining -= BLOCK_LEN;
      }
    }
    const size_t take = std::min(BLOCK_LEN - block_len_, remaining);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    p += take;
    remaining -= take;
  }
}

void Hasher::finalize(std::span<uint8_t> out) const {
  Output node;
  std::copy_n(chunk_cv_.data(), 8, node.cv);
  node.set_last_block(block_.data(), block_len_);
  node.counter = chunk_counter_;
  node.flags = flags_ | (blocks_compressed_ == 0 ? CHUNK_START : 0) | CHUNK_END;
  for (size_t i = stack_len_; i > 0; --i) {
    node.become_parent(stack_[i - 1].data(), key_.data(), flags_);
  }
  node.root_bytes(out);
}

std::array<uint8_t, OUT_LEN> Hasher::finalize() const {
  std::array<uint8_t, OUT_LEN> out;
  finalize(out);
  return out;
}

void hash(std::span<const uint8_t> input, std::span<uint8_t> out) {
  one_shot(IV, 0, input, out, [] { return Hasher(); });
}

std::array<uint8_t, OUT_LEN> hash(std::span<const uint8_t> input) {
  std::array<uint8_t, OUT_LEN> out;
  hash(input, out);
  return out;
}

void keyed_hash(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t> input, std::span<uint8_t> out) {
  std::array<uint32_t, 8> words = key_words_of(key);
  one_shot(words, KEYED_HASH, input, out, [&] { return Hasher::keyed(key); });
  wipe(words.data(), sizeof words);
}

std::array<uint8_t, OUT_LEN> keyed_hash(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t> input) {
  std::array<uint8_t, OUT_LEN> out;
  keyed_hash(key, input, out);
  return out;
}

void derive_key(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  const std::array<uint32_t, 8> words = context_key(context);
  one_shot(words, DERIVE_KEY_MATERIAL, material, out, [&] { return Hasher::derive_key(context); });
}

std::array<uint8_t, OUT_LEN> derive_key(std::string_view context, std::span<const uint8_t> material) {
  std::array<uint8_t, OUT_LEN> out;
  derive_key(context, material, out);
  return out;
}

}  // namespace kovra::blake3
