// The sponges of ML-KEM-768, run four at a time in a KeccakX4.

#include "mlkem_sampling.hpp"

#include <algorithm>

#include "kovra/crypto/secret.hpp"
#include "kovra/crypto/sha3.hpp"
#include "kovra/transport/base/fatal.hpp"
#include "mlkem_field.hpp"

namespace kovra::mlkem768::detail {
namespace {

constexpr size_t SHAKE128_RATE = 168;
constexpr size_t SHAKE256_RATE = 136;

size_t rate_of(const LaneJob& job) { return job.kind == LaneJob::Kind::MatrixEntry ? SHAKE128_RATE : SHAKE256_RATE; }

// pad ends absorbing at byte pos of the block.
void pad(const LaneJob& job, KeccakX4& x4, size_t s, size_t pos) {
  const uint8_t domain = job.domain;
  const uint8_t last = 0x80;
  x4.xor_bytes(s, pos, std::span(&domain, 1));
  x4.xor_bytes(s, rate_of(job) - 1, std::span(&last, 1));
}

// absorb_digest_block adds the next block of the digest's message, padded when the message
// ends inside it; a message that fills its last block exactly takes one more block of padding.
void absorb_digest_block(LaneJob& job, KeccakX4& x4, size_t s) {
  size_t pos = 0;
  const size_t total = job.head.size() + job.tail.size();
  while (pos < SHAKE256_RATE && job.progress < total) {
    const bool in_head = job.progress < job.head.size();
    const auto piece = in_head ? job.head.subspan(job.progress) : job.tail.subspan(job.progress - job.head.size());
    const size_t n = std::min(piece.size(), SHAKE256_RATE - pos);
    x4.xor_bytes(s, pos, piece.first(n));
    pos += n;
    job.progress += n;
  }
  if (pos < SHAKE256_RATE) {
    pad(job, x4, s, pos);
    job.progress = total + 1;  // marks the padding as absorbed
  }
}

void start(LaneJob& job, KeccakX4& x4, size_t s) {
  switch (job.kind) {
    case LaneJob::Kind::MatrixEntry:
      x4.xor_bytes(s, 0, job.seed);
      pad(job, x4, s, job.seed.size());
      break;
    case LaneJob::Kind::Noise:
      x4.xor_bytes(s, 0, std::span(job.seed).first<33>());
      pad(job, x4, s, 33);
      break;
    case LaneJob::Kind::Digest:
      absorb_digest_block(job, x4, s);
      break;
  }
}

// advance uses the block a permutation just produced and returns true when the job is done.
bool advance(LaneJob& job, KeccakX4& x4, size_t s) {
  switch (job.kind) {
    case LaneJob::Kind::MatrixEntry: {
      std::array<uint8_t, SHAKE128_RATE> block;
      x4.read_bytes(s, 0, block);
      job.progress = sample_block(block, *job.poly, job.progress);
      return job.progress == N;
    }
    case LaneJob::Kind::Noise: {
      Scrubbed<std::array<uint8_t, PRF_BYTES>> bytes;
      x4.read_bytes(s, 0, bytes.value);
      cbd2(bytes.value, *job.poly);
      return true;
    }
    case LaneJob::Kind::Digest:
      if (job.progress > job.head.size() + job.tail.size()) {
        x4.read_bytes(s, 0, std::span(job.digest, 32));
        return true;
      }
      absorb_digest_block(job, x4, s);
      return false;
  }
  return true;
}

}  // namespace

// The block length 168 is a multiple of 3, so no candidate straddles two blocks.
size_t sample_block(std::span<const uint8_t, SHAKE128_RATE> block, Poly& out, size_t count) {
  size_t i = 0;
  // Six bytes hold four candidates. While four more values fit, store each candidate and advance
  // only past accepted ones, so the loop has no unpredictable branch; the last slots and the
  // block's last bytes (an eight-byte load would overrun it) are taken one candidate at a time.
  for (; i + 8 <= block.size() && count + 4 <= N; i += 6) {
    const uint64_t w = load_le<8>(block.data() + i);
#pragma GCC unroll 4
    for (size_t k = 0; k < 4; ++k) {
      const auto d = static_cast<uint16_t>((w >> (12 * k)) & 0xFFF);
      out.c[count] = static_cast<int16_t>(d);
      count += d < Q ? 1 : 0;
    }
  }
  for (; i < block.size() && count < N; i += 3) {
    const uint16_t d1 = static_cast<uint16_t>(block[i] | ((block[i + 1] & 0x0F) << 8));
    const uint16_t d2 = static_cast<uint16_t>((block[i + 1] >> 4) | (block[i + 2] << 4));
    if (d1 < Q) {
      out.c[count++] = static_cast<int16_t>(d1);
    }
    if (d2 < Q && count < N) {
      out.c[count++] = static_cast<int16_t>(d2);
    }
  }
  return count;
}

// Each coefficient is the bit count of one pair of bits minus that of the next pair; adding each
// bit to its neighbour forms all those counts at once, eight coefficients to a 32-bit word.
void cbd2(std::span<const uint8_t, PRF_BYTES> bytes, Poly& out) {
  for (size_t i = 0; i < PRF_BYTES / 4; ++i) {
    const auto t = static_cast<uint32_t>(load_le<4>(bytes.data() + 4 * i));
    const uint32_t pair_counts = (t & 0x55555555) + ((t >> 1) & 0x55555555);
#pragma GCC unroll 8
    for (size_t j = 0; j < 8; ++j) {
      const auto x = static_cast<int16_t>((pair_counts >> (4 * j)) & 3);
      const auto y = static_cast<int16_t>((pair_counts >> (4 * j + 2)) & 3);
      out.c[8 * i + j] = static_cast<int16_t>(x - y);
    }
  }
}

LaneJobs::~LaneJobs() { wipe(jobs_.data(), sizeof(jobs_)); }

void LaneJobs::add_matrix(std::span<const uint8_t, 32> rho, bool transposed, PolyMatrix& a) {
  for (uint8_t i = 0; i < K; ++i) {
    for (uint8_t j = 0; j < K; ++j) {
      LaneJob& job = add(LaneJob::Kind::MatrixEntry, SHAKE_DOMAIN);
      std::copy(rho.begin(), rho.end(), job.seed.begin());
      job.seed[32] = transposed ? i : j;
      job.seed[33] = transposed ? j : i;
      job.poly = &a[i][j];
    }
  }
}

void LaneJobs::add_noise(std::span<const uint8_t, 32> seed, uint8_t first_nonce, std::span<Poly> out) {
  for (size_t n = 0; n < out.size(); ++n) {
    LaneJob& job = add(LaneJob::Kind::Noise, SHAKE_DOMAIN);
    std::copy(seed.begin(), seed.end(), job.seed.begin());
    job.seed[32] = static_cast<uint8_t>(first_nonce + n);
    job.poly = &out[n];
  }
}

void LaneJobs::add_digest(uint8_t domain, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                          std::span<uint8_t, 32> out) {
  LaneJob& job = add(LaneJob::Kind::Digest, domain);
  job.head = head;
  job.tail = tail;
  job.digest = out.data();
}

LaneJob& LaneJobs::add(LaneJob::Kind kind, uint8_t domain) {
  if (count_ == MAX_JOBS) {
    fatal("mlkem768: too many sponges in one batch");
  }
  LaneJob& job = jobs_[count_++];
  job = LaneJob{};
  job.kind = kind;
  job.domain = domain;
  return job;
}

void LaneJobs::run() {
  KeccakX4 x4;
  std::array<LaneJob*, KeccakX4::STATES> active{};
  size_t next = 0;
  size_t busy = 0;
  auto start_next = [&](size_t s) {
    active[s] = nullptr;
    if (next < count_) {
      active[s] = &jobs_[next++];
      x4.reset(s);
      start(*active[s], x4, s);
      ++busy;
    }
  };
  for (size_t s = 0; s < KeccakX4::STATES; ++s) {
    start_next(s);
  }
  while (busy > 0) {
    unsigned in_use = 0;
    for (size_t s = 0; s < KeccakX4::STATES; ++s) {
      in_use |= active[s] != nullptr ? 1u << s : 0u;
    }
    x4.permute(in_use);
    for (size_t s = 0; s < KeccakX4::STATES; ++s) {
      if (active[s] != nullptr && advance(*active[s], x4, s)) {
        --busy;
        start_next(s);
      }
    }
  }
  count_ = 0;
}

}  // namespace kovra::mlkem768::detail
