// Packed binary16 matrix product.
//
// The destination is cut into tiles of kMc x kNc elements; each tile is one
// task, computed from start to end by one thread: for every block of kKc
// inner indices the tile's lhs rows and rhs columns are widened to f32 into
// packed slivers (kMr rows, resp. kNr columns, zero-padded at the edges), a
// register-blocked kernel accumulates kMr x kNr products into an f32 tile, and
// the finished tile is rounded to binary16 once. Products of fewer than kMr
// rows (a decoded token) skip the packing and stream the rhs rows instead. Since a tile never depends on
// how tasks are shared out, the result is the same for every thread count.
//
// Portable code: the kernel uses the compiler's generic 4-lane vectors, which
// every x86-64 (and most other targets) runs without special instruction sets.
#include "cpu/gemm_f16.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tessra_core/thread_pool.h"
#include "tessra_core/vec.h"

namespace tessra_core {
namespace {

constexpr std::size_t kMr = 6;    // rows of the register block
constexpr std::size_t kNr = 8;    // columns of the register block (two 4-lane vectors)
constexpr std::size_t kKc = 256;  // inner indices per packed block
constexpr std::size_t kMc = 96;   // rows per tile, a multiple of kMr
constexpr std::size_t kNc = 256;  // columns per tile, a multiple of kNr
static_assert(kMc % kMr == 0 && kNc % kNr == 0);

typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// binary16 bits -> f32 without branches: normal numbers by rebiasing the
// exponent, subnormals as (2^-14 + m * 2^-24) - 2^-14 (exact in f32),
// infinities and NaNs (quiet bit set) by widening the payload.
inline float widen1(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t em = h & 0x7FFFu;
  const uint32_t normal = (em << 13) + (112u << 23);
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>((em << 13) + (113u << 23)) -
                                               std::bit_cast<float>(113u << 23));
  const uint32_t frac = em & 0x3FFu;
  const uint32_t special = 0x7F80'0000u | (frac << 13) | (frac != 0 ? 0x40'0000u : 0u);
  const uint32_t bits = em >= 0x7C00u ? special : (em >= 0x0400u ? normal : sub);
  return std::bit_cast<float>(bits | sign);
}

struct Args {
  std::size_t m, n, k;
  f16* dst;
  std::ptrdiff_t dst_cs, dst_rs;
  bool read_dst;
  const f16* lhs;
  std::ptrdiff_t lhs_cs, lhs_rs;
  const f16* rhs;
  std::ptrdiff_t rhs_cs, rhs_rs;
  float alpha, beta;
};

// Per-thread packing and accumulation buffers, allocated on a thread's first
// tile and reused by every later call on that thread.
struct Scratch {
  Vec<float> a = Vec<float>(kMc * kKc);
  Vec<float> b = Vec<float>(kKc * kNc);
  Vec<float> c = Vec<float>(kMc * kNc);
};

Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

// The lhs block (mc rows from `lhs`, kc inner indices) as slivers of kMr rows:
// element (i, l) at ap[(i / kMr) * kMr * kc + l * kMr + i % kMr]; rows past mc are 0.
void pack_lhs(const f16* lhs, std::ptrdiff_t rs, std::ptrdiff_t cs, std::size_t mc,
              std::size_t kc, float* ap) {
  for (std::size_t p = 0; p < mc; p += kMr) {
    const std::size_t rows = std::min(kMr, mc - p);
    float* out = ap + p * kc;
    for (std::size_t ii = 0; ii < kMr; ++ii) {
      if (ii < rows) {
        const f16* row = lhs + static_cast<std::ptrdiff_t>(p + ii) * rs;
        for (std::size_t l = 0; l < kc; ++l)
          out[l * kMr + ii] = widen1(row[static_cast<std::ptrdiff_t>(l) * cs].bits);
      } else {
        for (std::size_t l = 0; l < kc; ++l) out[l * kMr + ii] = 0.0f;
      }
    }
  }
}

// The rhs block (kc inner indices from `rhs`, nc columns) as slivers of kNr
// columns: element (l, j) at bp[(j / kNr) * kNr * kc + l * kNr + j % kNr];
// columns past nc are 0.
void pack_rhs(const f16* rhs, std::ptrdiff_t rs, std::ptrdiff_t cs, std::size_t kc,
              std::size_t nc, float* bp) {
  for (std::size_t q = 0; q < nc; q += kNr) {
    const std::size_t cols = std::min(kNr, nc - q);
    float* out = bp + q * kc;
    const f16* col0 = rhs + static_cast<std::ptrdiff_t>(q) * cs;
    for (std::size_t l = 0; l < kc; ++l) {
      const f16* row = col0 + static_cast<std::ptrdiff_t>(l) * rs;
      float* o = out + l * kNr;
      for (std::size_t jj = 0; jj < cols; ++jj)
        o[jj] = widen1(row[static_cast<std::ptrdiff_t>(jj) * cs].bits);
      for (std::size_t jj = cols; jj < kNr; ++jj) o[jj] = 0.0f;
    }
  }
}

// c[i * ldc + j] (+)= sum over l < kc of ap(i, l) * bp(l, j), i < kMr, j < kNr,
// starting from zero when `first`. The sum runs in increasing l.
void micro_kernel(std::size_t kc, const float* ap, const float* bp, float* c, std::size_t ldc,
                  bool first) {
  V4 acc[kMr][2];
#pragma GCC unroll 6
  for (std::size_t i = 0; i < kMr; ++i) {
    if (first) {
      acc[i][0] = V4{0, 0, 0, 0};
      acc[i][1] = V4{0, 0, 0, 0};
    } else {
      acc[i][0] = load4(c + i * ldc);
      acc[i][1] = load4(c + i * ldc + 4);
    }
  }
  for (std::size_t l = 0; l < kc; ++l) {
    const V4 b0 = load4(bp);
    const V4 b1 = load4(bp + 4);
#pragma GCC unroll 6
    for (std::size_t i = 0; i < kMr; ++i) {
      const float a = ap[i];
      acc[i][0] += a * b0;
      acc[i][1] += a * b1;
    }
    ap += kMr;
    bp += kNr;
  }
#pragma GCC unroll 6
  for (std::size_t i = 0; i < kMr; ++i) {
    store4(c + i * ldc, acc[i][0]);
    store4(c + i * ldc + 4, acc[i][1]);
  }
}

// Rounds the finished f32 tile (row stride kNc) into the destination at
// rows ic .., columns jc .., applying the two factors.
void write_tile(const Args& g, std::size_t ic, std::size_t jc, std::size_t mc, std::size_t nc,
                const float* c) {
  for (std::size_t i = 0; i < mc; ++i) {
    f16* row = g.dst + static_cast<std::ptrdiff_t>(ic + i) * g.dst_rs;
    for (std::size_t j = 0; j < nc; ++j) {
      f16& d = row[static_cast<std::ptrdiff_t>(jc + j) * g.dst_cs];
      float v = g.beta * c[i * kNc + j];
      if (g.read_dst) v = g.alpha * widen1(d.bits) + v;
      d = f16::from_f32(v);
    }
  }
}

// One destination tile: rows ic .. ic + mc, columns jc .. jc + nc.
void run_tile(const Args& g, std::size_t ic, std::size_t jc) {
  const std::size_t mc = std::min(kMc, g.m - ic);
  const std::size_t nc = std::min(kNc, g.n - jc);
  Scratch& s = thread_scratch();
  float* c = s.c.data();

  if (g.k == 0) {
    for (std::size_t i = 0; i < mc; ++i) std::fill_n(c + i * kNc, nc, 0.0f);
  }
  for (std::size_t l0 = 0; l0 < g.k; l0 += kKc) {
    const std::size_t kc = std::min(kKc, g.k - l0);
    pack_lhs(g.lhs + static_cast<std::ptrdiff_t>(ic) * g.lhs_rs +
                 static_cast<std::ptrdiff_t>(l0) * g.lhs_cs,
             g.lhs_rs, g.lhs_cs, mc, kc, s.a.data());
    pack_rhs(g.rhs + static_cast<std::ptrdiff_t>(l0) * g.rhs_rs +
                 static_cast<std::ptrdiff_t>(jc) * g.rhs_cs,
             g.rhs_rs, g.rhs_cs, kc, nc, s.b.data());
    for (std::size_t q = 0; q < nc; q += kNr)
      for (std::size_t p = 0; p < mc; p += kMr)
        micro_kernel(kc, s.a.data() + p * kc, s.b.data() + q * kc, c + p * kNc + q, kNc, l0 == 0);
  }

  write_tile(g, ic, jc, mc, nc, c);
}

// A few rows (m < kMr): no lhs packing and no padded register block. Each rhs
// row of the tile is widened once and added into the f32 rows, so every
// result still sums its products from zero in increasing l, exactly as the
// blocked path does.
void run_row_tile(const Args& g, std::size_t jc) {
  const std::size_t nc = std::min(kNc, g.n - jc);
  const std::size_t nc4 = (nc + 3) / 4 * 4;  // whole vectors; kNc is a multiple of 4
  Scratch& s = thread_scratch();
  float* c = s.c.data();
  float* brow = s.b.data();
  for (std::size_t i = 0; i < g.m; ++i) std::fill_n(c + i * kNc, nc4, 0.0f);
  std::fill_n(brow + nc, nc4 - nc, 0.0f);
  for (std::size_t l = 0; l < g.k; ++l) {
    const f16* row = g.rhs + static_cast<std::ptrdiff_t>(l) * g.rhs_rs +
                     static_cast<std::ptrdiff_t>(jc) * g.rhs_cs;
    if (g.rhs_cs == 1) {
      for (std::size_t j = 0; j < nc; ++j) brow[j] = widen1(row[j].bits);
    } else {
      for (std::size_t j = 0; j < nc; ++j)
        brow[j] = widen1(row[static_cast<std::ptrdiff_t>(j) * g.rhs_cs].bits);
    }
    for (std::size_t i = 0; i < g.m; ++i) {
      const float a = widen1(g.lhs[static_cast<std::ptrdiff_t>(i) * g.lhs_rs +
                                   static_cast<std::ptrdiff_t>(l) * g.lhs_cs]
                                 .bits);
      float* ci = c + i * kNc;
      for (std::size_t j = 0; j < nc4; j += 4) store4(ci + j, load4(ci + j) + a * load4(brow + j));
    }
  }
  write_tile(g, 0, jc, g.m, nc, c);
}

}  // namespace

void widen_f16(const f16* src, std::ptrdiff_t stride, std::size_t n, float* dst) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = widen1(src[static_cast<std::ptrdiff_t>(i) * stride].bits);
}

void gemm_f16(std::size_t m, std::size_t n, std::size_t k, f16* dst, std::ptrdiff_t dst_cs,
              std::ptrdiff_t dst_rs, bool read_dst, const f16* lhs, std::ptrdiff_t lhs_cs,
              std::ptrdiff_t lhs_rs, const f16* rhs, std::ptrdiff_t rhs_cs, std::ptrdiff_t rhs_rs,
              f16 alpha, f16 beta, bool /*conj_dst*/, bool /*conj_lhs*/, bool /*conj_rhs*/,
              GemmParallelism parallelism) {
  if (m == 0 || n == 0) return;
  const Args g{m,      n,      k,      dst,    dst_cs,          dst_rs,         read_dst,
               lhs,    lhs_cs, lhs_rs, rhs,    rhs_cs,          rhs_rs,         alpha.to_f32(),
               beta.to_f32()};
  const std::size_t tiles_n = (n + kNc - 1) / kNc;
  const std::size_t tiles = ((m + kMc - 1) / kMc) * tiles_n;
  auto tile = [&](std::size_t t) {
    if (m < kMr) {
      run_row_tile(g, t * kNc);
    } else {
      run_tile(g, (t / tiles_n) * kMc, (t % tiles_n) * kNc);
    }
  };

  if (parallelism.threads <= 1 || tiles == 1) {
    for (std::size_t t = 0; t < tiles; ++t) tile(t);
    return;
  }
  // At most `threads` lanes take part; each claims tiles until none is left,
  // so no more than that many threads work on this call at once.
  std::atomic<std::size_t> next{0};
  const std::size_t lanes = std::min(parallelism.threads, tiles);
  global_thread_pool().parallel_for(lanes, 1, [&](std::size_t start, std::size_t end) {
    for (std::size_t lane = start; lane < end; ++lane) {
      for (std::size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tiles;) tile(t);
    }
  });
}

}  // namespace tessra_core
