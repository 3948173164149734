#pragma once
// ML-KEM-768's sponges, four at a time.
//
// Nearly all of ML-KEM's hashing is independent sponges: the nine matrix entries, the noise PRF
// calls and one long hash (H(ek) when encapsulating, J(z || c) when decapsulating). Each is a
// LaneJob; LaneJobs runs them in the four states of a KeccakX4, handing every state that comes
// free the next job, so one four-state permutation does the work of up to four single ones.
// Which state a job lands in and how many permutations it takes depend on public data only:
// matrix rejection on rho, the long hash on its length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem_poly.hpp"

namespace kovra::mlkem768::detail {

inline constexpr uint8_t SHAKE_DOMAIN = 0x1F;
inline constexpr uint8_t SHA3_DOMAIN = 0x06;

// sample_block reads 12-bit candidates out of one squeezed SHAKE-128 block, keeps those below q
// and returns the new count of out's coefficients.
size_t sample_block(std::span<const uint8_t, 168> block, Poly& out, size_t count);

// cbd2 draws the centred binomial distribution with eta = 2 from 128 PRF bytes.
void cbd2(std::span<const uint8_t, PRF_BYTES> bytes, Poly& out);

// LaneJob is one sponge: a matrix entry SampleNTT(rho || x || y), a noise polynomial
// CBD_2(PRF(seed, nonce)), or a 32-byte digest of a message given in two pieces (SHA3-256 or
// SHAKE-256).
struct LaneJob {
  enum class Kind : uint8_t { MatrixEntry, Noise, Digest };
  Kind kind = Kind::MatrixEntry;
  uint8_t domain = SHAKE_DOMAIN;
  std::array<uint8_t, 34> seed{};  // rho || x || y, or seed || nonce in the first 33 bytes
  Poly* poly = nullptr;
  std::span<const uint8_t> head;  // the digest's message is head || tail
  std::span<const uint8_t> tail;
  uint8_t* digest = nullptr;
  size_t progress = 0;  // coefficients sampled, or message bytes absorbed
};

// LaneJobs collects the jobs of one batch; run() finishes them. The outputs named when adding must
// stay in place until then.
class LaneJobs {
 public:
  LaneJobs() = default;
  LaneJobs(const LaneJobs&) = delete;
  LaneJobs& operator=(const LaneJobs&) = delete;
  ~LaneJobs();

  // add_matrix adds the nine entries of A, or of A transposed, sampled from rho: entry [i][j]
  // comes from rho || j || i, or rho || i || j when transposed.
  void add_matrix(std::span<const uint8_t, 32> rho, bool transposed, PolyMatrix& a);
  // add_noise adds out[n] = CBD_2(PRF(seed, first_nonce + n)) for each polynomial of out.
  void add_noise(std::span<const uint8_t, 32> seed, uint8_t first_nonce, std::span<Poly> out);
  // add_digest adds a 32-byte digest of head || tail: SHA3-256 with SHA3_DOMAIN, the first 32
  // bytes of SHAKE-256 with SHAKE_DOMAIN.
  void add_digest(uint8_t domain, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                  std::span<uint8_t, 32> out);
  // run finishes every job added, in the order added, and empties the batch. Jobs that take many
  // permutations should come first, so that the short ones fill the other states around them.
  void run();

 private:
  static constexpr size_t MAX_JOBS = 1 + K * K + 2 * K + 1;
  LaneJob& add(LaneJob::Kind kind, uint8_t domain);

  std::array<LaneJob, MAX_JOBS> jobs_{};
  size_t count_ = 0;
};

}  // namespace kovra::mlkem768::detail
