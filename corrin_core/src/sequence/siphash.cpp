#include "sequence/siphash.h"

#include <bit>
#include <cstring>

namespace corrin_core {

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull),
      c_(c_rounds),
      d_(d_rounds) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<uint64_t>(bytes[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(bytes[i + k]) << (8 * k);
    compress(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * ntail_++);
}

void SipHasher::write_u32_le(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  write(b);
}

void SipHasher::write_u64_le(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(b);
}

uint64_t SipHasher::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const uint64_t b = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < c_; ++i) round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < d_; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace corrin_core
