#include "corrin_core/rng.h"

namespace corrin_core {

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c13ull;

inline void mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t& e, uint64_t& f,
                uint64_t& g, uint64_t& h) {
  a -= e; f ^= h >> 9;  h += a;
  b -= f; g ^= a << 9;  a += b;
  c -= g; h ^= b >> 23; b += c;
  d -= h; a ^= c << 15; c += d;
  e -= a; b ^= d >> 14; d += e;
  f -= b; c ^= e << 20; e += f;
  g -= c; d ^= f >> 17; f += g;
  h -= d; e ^= g << 14; g += h;
}

}  // namespace

Isaac64Rng::Isaac64Rng(uint64_t seed) {
  std::array<uint64_t, 256> key{};
  key[0] = seed;
  uint64_t a = kGolden, b = kGolden, c = kGolden, d = kGolden, e = kGolden, f = kGolden,
           g = kGolden, h = kGolden;
  for (int i = 0; i < 4; ++i) mix(a, b, c, d, e, f, g, h);
  for (std::size_t i = 0; i < 256; i += 8) {
    a += key[i]; b += key[i + 1]; c += key[i + 2]; d += key[i + 3];
    e += key[i + 4]; f += key[i + 5]; g += key[i + 6]; h += key[i + 7];
    mix(a, b, c, d, e, f, g, h);
    mem_[i] = a; mem_[i + 1] = b; mem_[i + 2] = c; mem_[i + 3] = d;
    mem_[i + 4] = e; mem_[i + 5] = f; mem_[i + 6] = g; mem_[i + 7] = h;
  }
  refill();
}

void Isaac64Rng::refill() {
  auto ind = [this](uint64_t x) { return mem_[(x >> 3) & 255]; };
  uint64_t a = a_;
  uint64_t b = b_ + (++c_);
  std::size_t r = 0;
  auto step = [&](uint64_t mixed, std::size_t m, std::size_t m2) {
    const uint64_t x = mem_[m];
    a = mixed + mem_[m2];
    const uint64_t y = ind(x) + a + b;
    mem_[m] = y;
    b = ind(y >> 8) + x;
    results_[r++] = b;
  };
  for (std::size_t half = 0; half < 2; ++half) {
    const std::size_t base = half * 128;
    const std::size_t other = 128 - base;
    for (std::size_t i = 0; i < 128; i += 4) {
      step(~(a ^ (a << 21)), base + i, other + i);
      step(a ^ (a >> 5), base + i + 1, other + i + 1);
      step(a ^ (a << 12), base + i + 2, other + i + 2);
      step(a ^ (a >> 33), base + i + 3, other + i + 3);
    }
  }
  a_ = a;
  b_ = b;
  index_ = 0;
}

uint64_t Isaac64Rng::next_u64() {
  if (index_ == 256) refill();
  // Results are used from the end of the block backwards, as the reference
  // generator hands them out.
  return results_[255 - index_++];
}

uint32_t Isaac64Rng::next_u32() {
  if (have_half_) {
    have_half_ = false;
    return half_;
  }
  const uint64_t v = next_u64();
  half_ = static_cast<uint32_t>(v >> 32);
  have_half_ = true;
  return static_cast<uint32_t>(v);
}

}  // namespace corrin_core
