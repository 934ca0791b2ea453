#include "attention/single_q.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "attention/avx.h"
#include "attention/elem.h"
#include "attention/mask.h"
#include "attention/threading.h"
#include "tessra_core/barrier_pool.h"

namespace corrin_core::attention::cpu::single_q {
namespace {

using tessra_core::Tensor;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::size_t kBlock = 128;
// Below this many (output row, key, element) triples a decode call runs on
// the calling thread.
constexpr std::size_t kInlineWork = std::size_t{1} << 18;
// The largest head size whose inline partials go on the stack.
constexpr std::size_t kMaxStackDim = 256;

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// A zero-filled accumulator of n floats: on the stack up to 256, else on the heap.
class Accumulator {
 public:
  explicit Accumulator(std::size_t n) {
    if (n > 256) heap_ = std::make_unique<float[]>(n);
    std::fill_n(data(), n, 0.0f);
  }
  float* data() { return heap_ ? heap_.get() : stack_; }

 private:
  float stack_[256];
  std::unique_ptr<float[]> heap_;
};

template <class T>
void per_row_task(const AttnKernelArgs<T>& a, const DecodeDims& dims, std::size_t r, T* out,
                  const simd::SimdOps& ops) {
  const std::size_t H = dims.num_heads, D = dims.head_dim, L = dims.kv_len;
  const std::size_t b = r / H, h = r % H;
  const std::size_t kh = h / dims.n_rep_k, vh = h / dims.n_rep_v;
  const T* qrow = a.q.row(b, 0, h);
  Accumulator accbuf(D);
  float* acc = accbuf.data();
  float m = kNegInf, l = 0.0f;
  const bool capped = a.softcap != 0.0f;
  for (std::size_t j = 0; j < L; ++j) {
    if (j + 1 < L) {
      prefetch(a.k.row(b, j + 1, kh));
      prefetch(a.v.row(b, j + 1, vh));
    }
    float mv = 0.0f;
    if (a.has_mask()) {
      const auto off = mask_offset(a.mask_shape, a.batch, a.heads, b, h, j);
      if (off && *off < a.mask.size()) mv = a.mask[*off];
    }
    if (mv == kNegInf) continue;
    const float x = dot_row<T>(ops, qrow, a.k.row(b, j, kh), D);
    float s = capped ? std::tanh(x * a.scale / a.softcap) * a.softcap : x * a.scale;
    s += mv;
    float w = 1.0f;
    if (s > m) {
      const float alpha = std::exp(m - s);
      scale_row<T>(ops, acc, alpha, D);
      l *= alpha;
      m = s;
    } else {
      w = std::exp(s - m);
    }
    mad_row<T>(ops, acc, a.v.row(b, j, vh), w, D);
    l += w;
  }
  const float inv = 1.0f / l;
  for (std::size_t i = 0; i < D; ++i) out[i] = narrow<T>(acc[i] * inv);
}

// Output row: o[i] = T(acc[i] * inv), f16 through the processor's
// conversion when the table has one.
template <class T>
void write_row(const simd::SimdOps& ops, T* o, const float* acc, float inv, std::size_t D) {
  if constexpr (std::is_same_v<T, tessra_core::f16>) ops.scale_narrow_f16(o, acc, inv, D);
  else
    for (std::size_t i = 0; i < D; ++i) o[i] = narrow<T>(acc[i] * inv);
}

// Starts the reads of the first rows of every key and value head a call
// uses, all heads at once: on a short cache that has left the processor's
// caches since the last step, waiting for each head's first rows in turn
// (their page walks included) costs more than the arithmetic.
template <class T>
void prefetch_heads(const AttnKernelArgs<T>& a, const DecodeDims& dims, std::size_t G,
                    std::size_t g) {
  const std::size_t H = dims.num_heads, rows = std::min<std::size_t>(dims.kv_len, 8);
  const std::size_t bytes = dims.head_dim * sizeof(T);
  for (std::size_t gi = 0; gi < G; ++gi) {
    const std::size_t b = gi * g / H, h0 = gi * g % H;
    for (std::size_t j = 0; j < rows; ++j) {
      const char* kr = reinterpret_cast<const char*>(a.k.row(b, j, h0 / dims.n_rep_k));
      const char* vr = reinterpret_cast<const char*>(a.v.row(b, j, h0 / dims.n_rep_v));
      for (std::size_t off = 0; off < bytes; off += 64) {
        prefetch(kr + off);
        prefetch(vr + off);
      }
    }
  }
}

template <class T>
void run_barrier(const AttnKernelArgs<T>& a, const DecodeDims& dims, T* out,
                 const simd::SimdOps& ops) {
  const std::size_t B = a.q.dims[0], H = dims.num_heads, D = dims.head_dim, L = dims.kv_len;
  const std::size_t R = B * H;
  const std::size_t g = group_size(H, dims.n_rep_k, dims.n_rep_v);
  const std::size_t G = R / g;
  const std::size_t P = D + 2;
  // A short cache is cheaper to attend on this thread than to hand to the
  // pool: waking the workers costs more than the few keys they would share.
  // Each group's partial then lives on the stack and becomes its output rows
  // at once: nothing to merge, and no buffer that the rest of a step pushes
  // out of the caches between two calls.
  if (R * L * D < kInlineWork && D <= kMaxStackDim) {
    prefetch_heads(a, dims, G, g);
    alignas(64) float part[8 * (kMaxStackDim + 2)];
    for (std::size_t gi = 0; gi < G; ++gi) {
      std::fill_n(part, g * P, 0.0f);
      compute_group_range<T>(a, dims, gi * g, g, 0, L, std::span<float>(part, g * P), ops);
      for (std::size_t t = 0; t < g; ++t)
        write_row<T>(ops, out + (gi * g + t) * D, part + t * P, 1.0f / part[t * P + D + 1], D);
    }
    return;
  }
  auto& pool = tessra_core::barrier_pool();
  const bool inline_run = R * L * D < kInlineWork;
  const std::size_t S = inline_run ? 1 : split_count(G, L, pool.num_workers());
  const std::size_t Ls = std::max<std::size_t>(1, ceil_div(L, S));
  // The partials live in the calling thread's buffer, which keeps its
  // capacity from call to call: a decode step allocates nothing here.
  thread_local std::vector<float> scratch_buf;
  if (scratch_buf.size() < R * S * P) scratch_buf.resize(R * S * P);
  std::fill_n(scratch_buf.begin(), R * S * P, 0.0f);
  const std::span<float> scratch(scratch_buf.data(), R * S * P);
  const auto work = [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t gi = i / S, s = i % S;
      const std::size_t row0 = gi * g;
      const std::size_t start = s * Ls;
      const std::size_t end = S == 1 ? L : std::min(start + Ls, L);
      compute_group_range<T>(a, dims, row0, g, std::min(start, end), end,
                             std::span<float>(scratch.data() + (s * R + row0) * P, g * P), ops);
    }
  };
  if (inline_run) work(0, S * G);
  else pool.execute_chunked(S * G, work);
  // Merge the partials of every output row.
  Accumulator accbuf(D);
  for (std::size_t r = 0; r < R; ++r) {
    T* o = out + r * D;
    if (S == 1) {
      const float* p = scratch.data() + r * P;
      const float inv = 1.0f / p[D + 1];
      write_row<T>(ops, o, p, inv, D);
      continue;
    }
    float M = kNegInf;
    for (std::size_t s = 0; s < S; ++s) M = std::max(M, scratch[(s * R + r) * P + D]);
    float* acc = accbuf.data();
    std::fill_n(acc, D, 0.0f);
    float lam = 0.0f;
    for (std::size_t s = 0; s < S; ++s) {
      const float* p = scratch.data() + (s * R + r) * P;
      const float ms = p[D], ls = p[D + 1];
      if (ms == kNegInf || ls == 0.0f) continue;
      const float w = std::exp(ms - M);
      for (std::size_t i = 0; i < D; ++i) acc[i] += w * p[i];
      lam += ls * w;
    }
    write_row<T>(ops, o, acc, 1.0f / lam, D);
  }
}

}  // namespace

std::size_t group_size(std::size_t heads, std::size_t n_rep_k, std::size_t n_rep_v) {
  if (n_rep_k < 1 || n_rep_k != n_rep_v || heads % n_rep_k != 0) return 1;
  for (std::size_t g = std::min<std::size_t>(8, n_rep_k); g > 1; --g)
    if (n_rep_k % g == 0) return g;
  return 1;
}

std::size_t split_count(std::size_t groups, std::size_t kv_len, std::size_t workers) {
  // About two work items per thread, each at least 256 keys: below that the
  // pool's wake-ups cost more than the keys. One split without workers.
  if (workers == 0) return 1;
  const std::size_t want = ceil_div(2 * workers + 2, std::max<std::size_t>(groups, 1));
  const std::size_t cap = std::max<std::size_t>(1, ceil_div(kv_len, 256));
  return std::min(want, cap);
}

namespace {

// The decode group routines of the active table for T (null when it has
// none, and always for bf16).
template <class T>
struct GroupRoutines {
  using Score = void (*)(const float*, std::size_t, std::size_t, std::size_t, const T*,
                         simd::RowOffset, std::size_t, std::size_t, float, float*, std::size_t,
                         simd::PrefetchRows);
  using Pv = void (*)(float*, std::size_t, std::size_t, std::size_t, const T*, simd::RowOffset,
                      std::size_t, std::size_t, const float*, std::size_t, simd::PrefetchRows);
  Score score = nullptr;
  Pv pv = nullptr;
};

template <class T>
GroupRoutines<T> group_routines(const simd::SimdOps& ops) {
  if constexpr (std::is_same_v<T, float>) return {ops.score_rows_f32, ops.pv_rows_f32};
  else if constexpr (std::is_same_v<T, tessra_core::f16>) return {ops.score_rows_f16, ops.pv_rows_f16};
  else return {};
}

template <class T>
using FusedRoutine = void (*)(const float*, std::size_t, std::size_t, std::size_t, const T*,
                              simd::RowOffset, const T*, simd::RowOffset, std::size_t,
                              std::size_t, float, float*, std::size_t, float*, float*);

// The fused decode routine of the active table for T (null when it has none).
template <class T>
FusedRoutine<T> fused_routine(const simd::SimdOps& ops) {
  if constexpr (std::is_same_v<T, float>) return ops.decode_rows_f32;
  else if constexpr (std::is_same_v<T, tessra_core::f16>) return ops.decode_rows_f16;
  else return nullptr;
}

// New running maximum of one head after a block of scores: rescales the
// head's accumulator and sum when the maximum grows.
template <class T>
void raise_max(const simd::SimdOps& ops, float* row, std::size_t n, float& m, float& l, float* acc,
               std::size_t D) {
  const float bm = ops.max_f32(row, n);
  if (m < bm) {
    if (m > kNegInf) {
      const float alpha = simd::fast_exp(m - bm);
      ops.scale_f32(acc, alpha, D);
      l *= alpha;
    }
    m = bm;
  }
}

}  // namespace

template <class T>
void compute_group_range(const AttnKernelArgs<T>& a, const DecodeDims& dims, std::size_t row0,
                         std::size_t g, std::size_t start, std::size_t end,
                         std::span<float> partial, const simd::SimdOps& ops) {
  const std::size_t H = dims.num_heads, D = dims.head_dim, P = D + 2;
  const std::size_t b = row0 / H, h0 = row0 % H;
  const std::size_t kh = h0 / dims.n_rep_k, vh = h0 / dims.n_rep_v;
  float m[8], l[8];
  for (std::size_t t = 0; t < g; ++t) {
    m[t] = kNegInf;
    l[t] = 0.0f;
  }
  alignas(64) float sbuf[8 * kBlock];
  const T* kbase = a.k.row(b, 0, kh);
  const std::size_t ks = a.k.strides[1];
  const T* vbase = a.v.row(b, 0, vh);
  const std::size_t vs = a.v.strides[1];
  const simd::RowOffset key_row{std::size_t(kbase - a.k.data), ks};
  const simd::RowOffset value_row{std::size_t(vbase - a.v.data), vs};

  // The fused routine: scores, softmax and value sums of a block of keys
  // for all heads of the group, every key and value row read once.
  const auto fused = fused_routine<T>(ops);
  if (fused != nullptr && D % 16 == 0 && D <= 256) {
    // The group's query rows in f32, written before every use (the thread's
    // own buffer: zeroing a stack one cost more than a short cache's keys).
    alignas(64) static thread_local float qbuf[8 * 256];
    for (std::size_t t = 0; t < g; ++t) {
      if constexpr (std::is_same_v<T, float>) std::copy_n(a.q.row(b, 0, h0 + t), D, qbuf + t * D);
      else ops.expand_f16(qbuf + t * D, a.q.row(b, 0, h0 + t), D);
    }
    fused(qbuf, D, g, D, a.k.data, key_row, a.v.data, value_row, start, end, a.scale,
          partial.data(), P, m, l);
    for (std::size_t t = 0; t < g; ++t) {
      partial[t * P + D] = m[t];
      partial[t * P + D + 1] = l[t];
    }
    return;
  }
  // The group routines read every key and value row once per block for all
  // heads of the group, straight from the cache.
  const GroupRoutines<T> gr = group_routines<T>(ops);
  if (gr.score != nullptr && gr.pv != nullptr && D <= 256) {
    const std::size_t ldq = (D + 15) / 16 * 16;
    alignas(64) float qbuf[8 * 256];
    for (std::size_t t = 0; t < g; ++t) {
      float* qr = qbuf + t * ldq;
      if constexpr (std::is_same_v<T, float>) std::copy_n(a.q.row(b, 0, h0 + t), D, qr);
      else ops.expand_f16(qr, a.q.row(b, 0, h0 + t), D);
      std::fill(qr + D, qr + ldq, 0.0f);
    }
    // The value rows of a block stream in while its keys are scored, the key
    // rows of the next block while the values are added.
    const auto rows_at = [&](const T* base, std::size_t stride, std::size_t j, std::size_t n) {
      return simd::PrefetchRows{reinterpret_cast<const char*>(base + j * stride),
                                stride * sizeof(T), n, D * sizeof(T)};
    };
    for (std::size_t j0 = start; j0 < end; j0 += kBlock) {
      const std::size_t j1 = std::min(j0 + kBlock, end), n = j1 - j0;
      gr.score(qbuf, ldq, g, D, a.k.data, key_row, j0, n, a.scale, sbuf, kBlock,
               rows_at(vbase, vs, j0, n));
      for (std::size_t t = 0; t < g; ++t) {
        float* row = sbuf + t * kBlock;
        raise_max<T>(ops, row, n, m[t], l[t], partial.data() + t * P, D);
        l[t] += ops.softmax_row(row, m[t], n);
      }
      gr.pv(partial.data(), P, g, D, a.v.data, value_row, j0, j1, sbuf, kBlock,
            rows_at(kbase, ks, j1, std::min(end, j1 + kBlock) - j1));
    }
  } else {
    // f16 with the AVX-512 tile routines: every key row is widened once per
    // block for the whole group (transposed for the score tile) and every
    // value row once per four heads, instead of once per head.
    bool tile_scores = false, tile_values = false;
    float* qs = nullptr;
    float* kt = nullptr;
    alignas(64) float qbuf[8 * 256];
    if constexpr (std::is_same_v<T, tessra_core::f16>) {
      tile_values = ops.pv_tile_f16 != nullptr && D <= 128 && D % 16 == 0;
      tile_scores = ops.score_block != nullptr && ops.expand_transpose_f16 != nullptr &&
                    D % 16 == 0 && D <= 256 && g >= 2;
      if (tile_scores) {
        thread_local std::vector<float> key_tile;
        if (key_tile.size() < D * kBlock) key_tile.resize(D * kBlock);
        kt = key_tile.data();
        qs = qbuf;
        for (std::size_t t = 0; t < g; ++t) ops.expand_f16(qs + t * D, a.q.row(b, 0, h0 + t), D);
      }
    }
    for (std::size_t j0 = start; j0 < end; j0 += kBlock) {
      const std::size_t j1 = std::min(j0 + kBlock, end), n = j1 - j0;
      if constexpr (std::is_same_v<T, tessra_core::f16>) {
        if (tile_scores) {
          const std::size_t np = (n + 15) / 16 * 16;
          ops.expand_transpose_f16(a.k.data, key_row, j0, n, D, kt, np);
          ops.score_block(qs, g, D, kt, np, a.scale, n, sbuf, kBlock);
        }
      }
      for (std::size_t t = 0; t < g; ++t) {
        const T* qrow = a.q.row(b, 0, h0 + t);
        float* row = sbuf + t * kBlock;
        std::size_t j = tile_scores ? j1 : j0;
        for (; j + 4 <= j1; j += 4) {
          if (j + 8 <= j1) {
            prefetch(kbase + (j + 4) * ks);
            prefetch(kbase + (j + 6) * ks);
          }
          float d4[4];
          dot4_rows<T>(ops, qrow, kbase + j * ks, kbase + (j + 1) * ks, kbase + (j + 2) * ks,
                       kbase + (j + 3) * ks, D, d4);
          for (int u = 0; u < 4; ++u) row[j - j0 + u] = d4[u] * a.scale;
        }
        for (; j < j1; ++j) row[j - j0] = dot_row<T>(ops, qrow, kbase + j * ks, D) * a.scale;
        raise_max<T>(ops, row, n, m[t], l[t], partial.data() + t * P, D);
        l[t] += ops.softmax_row(row, m[t], n);
      }
      if (tile_values) {
        if constexpr (std::is_same_v<T, tessra_core::f16>)
          for (std::size_t t0 = 0; t0 < g; t0 += 4)
            ops.pv_tile_f16(partial.data() + t0 * P, P, std::min<std::size_t>(4, g - t0), D,
                            a.v.data, value_row, j0, j1, sbuf + t0 * kBlock, kBlock);
      } else {
        for (std::size_t j = j0; j < j1; ++j) {
          if (j + 2 < j1) prefetch(vbase + (j + 2) * vs);
          const T* vrow = vbase + j * vs;
          for (std::size_t t = 0; t < g; ++t)
            mad_row<T>(ops, partial.data() + t * P, vrow, sbuf[t * kBlock + (j - j0)], D);
        }
      }
    }
  }
  for (std::size_t t = 0; t < g; ++t) {
    partial[t * P + D] = m[t];
    partial[t * P + D + 1] = l[t];
  }
}

template <class T>
void run_into(const AttnKernelArgs<T>& a, T* out) {
  const std::size_t B = a.q.dims[0], H = a.q.dims[2], D = a.q.dims[3];
  if (B * H * D == 0) return;
  DecodeDims dims{H, D, D, a.k.dims[1], H / a.k.dims[2], H / a.v.dims[2]};
  const simd::SimdOps& ops = simd_ops();
  const bool per_row = std::is_same_v<T, tessra_core::bf16> || a.has_mask() || a.softcap != 0.0f;
  if (per_row) {
    flash_attn_pool().parallel_for(B * H, 1, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) per_row_task<T>(a, dims, r, out + r * D, ops);
    });
  } else {
    if constexpr (!std::is_same_v<T, tessra_core::bf16>) run_barrier<T>(a, dims, out, ops);
  }
}

template <class T>
Result<Tensor> run(const AttnKernelArgs<T>& a) {
  const std::size_t B = a.q.dims[0], H = a.q.dims[2], D = a.q.dims[3];
  tessra_core::Vec<T> out(B * H * D);
  run_into<T>(a, out.data());
  return Tensor::from_vec_impl(std::move(out), tessra_core::Shape({B, H, 1, D}),
                               tessra_core::Device::cpu(), false);
}

template void run_into<float>(const AttnKernelArgs<float>&, float*);
template void run_into<tessra_core::f16>(const AttnKernelArgs<tessra_core::f16>&, tessra_core::f16*);
template void run_into<tessra_core::bf16>(const AttnKernelArgs<tessra_core::bf16>&,
                                          tessra_core::bf16*);
template Result<Tensor> run<float>(const AttnKernelArgs<float>&);
template Result<Tensor> run<tessra_core::f16>(const AttnKernelArgs<tessra_core::f16>&);
template Result<Tensor> run<tessra_core::bf16>(const AttnKernelArgs<tessra_core::bf16>&);
template void compute_group_range<float>(const AttnKernelArgs<float>&, const DecodeDims&,
                                         std::size_t, std::size_t, std::size_t, std::size_t,
                                         std::span<float>, const simd::SimdOps&);
template void compute_group_range<tessra_core::f16>(const AttnKernelArgs<tessra_core::f16>&,
                                                    const DecodeDims&, std::size_t, std::size_t,
                                                    std::size_t, std::size_t, std::span<float>,
                                                    const simd::SimdOps&);

}  // namespace corrin_core::attention::cpu::single_q
