// ISAAC-64 random generator (Bob Jenkins' definition) and the engine's shared,
// lock-guarded instance that every sequence of one engine draws from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corrin_core {

class Isaac64Rng {
 public:
  // Key of 256 words: the seed first, the rest zero; one mixing pass over the
  // key, then the first block of results is generated.
  explicit Isaac64Rng(uint64_t seed);

  uint64_t next_u64();
  // 32 bits at a time: the low half of a 64-bit output, then its high half.
  uint32_t next_u32();

 private:
  void refill();

  std::array<uint64_t, 256> mem_{};
  std::array<uint64_t, 256> results_{};
  uint64_t a_ = 0, b_ = 0, c_ = 0;
  std::size_t index_ = 0;  // results handed out so far in this block
  uint32_t half_ = 0;      // pending high half for next_u32
  bool have_half_ = false;
};

// One generator per engine behind a mutex; the lock is taken once per draw.
struct RngCell {
  explicit RngCell(uint64_t seed) : rng(seed) {}
  std::mutex mutex;
  Isaac64Rng rng;
};
using SharedRng = std::shared_ptr<RngCell>;

inline SharedRng make_shared_rng(uint64_t seed = 0) { return std::make_shared<RngCell>(seed); }

}  // namespace corrin_core
