// SipHash, fed as a byte stream; by default both keys zero with 1 compression
// and 3 finalisation rounds, the hash behind media content hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corrin_core {

class SipHasher {
 public:
  explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0, int c_rounds = 1, int d_rounds = 3);
  void write(std::span<const uint8_t> bytes);
  void write_u32_le(uint32_t v);
  void write_u64_le(uint64_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::size_t length_ = 0;
  int c_, d_;
};

}  // namespace corrin_core
