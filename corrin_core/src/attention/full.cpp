#include "attention/full.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "attention/avx.h"
#include "attention/elem.h"
#include "attention/threading.h"
#include "tessra_core/barrier_pool.h"

namespace corrin_core::attention::cpu::full {
namespace {

using tessra_core::Tensor;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::size_t kMaxRows = 8;
constexpr std::size_t kTile = 128;
constexpr std::size_t kKeyScratchCols = 144;

std::size_t sat_add(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// n zeroed floats in the calling thread's buffer, which keeps its capacity:
// the accumulator rows of one query block, without an allocation per block.
// Valid until the thread's next call.
std::span<float> row_accumulators(std::size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  std::fill_n(buf.begin(), n, 0.0f);
  return {buf.data(), n};
}

// The key where row q of a causal mask holds its last zero.
std::size_t diag_of(std::size_t q, std::size_t past, std::size_t lkv) {
  const std::size_t last = lkv == 0 ? 0 : lkv - 1;
  return std::min(last, sat_add(q, past));
}

// Offset of mask row (b, h, q) when all Lkv of its values lie in the data.
std::optional<std::size_t> mask_row_offset(std::span<const std::size_t> shape,
                                           std::span<const float> mask, std::size_t B,
                                           std::size_t H, std::size_t b, std::size_t h,
                                           std::size_t q, std::size_t lkv) {
  const auto off = mask_offset(shape, B, H, b, h, q, 0);
  if (!off) return std::nullopt;
  std::size_t end = 0;
  if (__builtin_add_overflow(*off, lkv, &end) || end > mask.size()) return std::nullopt;
  return off;
}

template <class T>
void row_task(const AttnKernelArgs<T>& a, std::size_t r, T* out) {
  const std::size_t Lq = a.q.dims[1], H = a.q.dims[2], D = a.q.dims[3];
  const std::size_t Lkv = a.k.dims[1];
  const std::size_t b = r / (Lq * H), t = r % (Lq * H), h = t / Lq, q = t % Lq;
  const std::size_t kh = h / (H / a.k.dims[2]), vh = h / (H / a.v.dims[2]);
  const bool capped = a.softcap != 0.0f;
  const float scalep = capped ? a.scale / a.softcap : a.scale;
  float stack[256] = {};
  std::unique_ptr<float[]> heap;
  float* acc = stack;
  if (D > 256) {
    heap = std::make_unique<float[]>(D);
    acc = heap.get();
    std::fill_n(acc, D, 0.0f);
  }
  float M = kNegInf, S = 0.0f;
  const T* qrow = a.q.row(b, q, h);
  for (std::size_t j = 0; j < Lkv; ++j) {
    if (j + 1 < Lkv) {
      prefetch(a.k.row(b, j + 1, kh));
      prefetch(a.v.row(b, j + 1, vh));
    }
    float mv = 0.0f;
    if (a.has_mask()) {
      const auto off = mask_offset(a.mask_shape, a.batch, a.heads, b, h, q, j);
      if (off && *off < a.mask.size()) mv = a.mask[*off];
      if (mv == kNegInf) continue;
    }
    const float x = scalar_dot_grouped(qrow, a.k.row(b, j, kh), D);
    float s = x * scalep;
    if (capped) s = std::tanh(s) * a.softcap;
    s = mv + s;
    float alpha = 1.0f, w;
    if (s > M) {
      alpha = std::exp(M - s);
      for (std::size_t i = 0; i < D; ++i) acc[i] *= alpha;
      M = s;
      w = 1.0f;
    } else {
      w = std::exp(s - M);
    }
    const T* vrow = a.v.row(b, j, vh);
    for (std::size_t i = 0; i < D; ++i) acc[i] += w * widen(vrow[i]);
    S = S * alpha + w;
  }
  const float inv = 1.0f / S;
  for (std::size_t i = 0; i < D; ++i) out[i] = narrow<T>(acc[i] * inv);
}

}  // namespace

template <class T>
void compute_full_qblock(const AttnKernelArgs<T>& a, std::size_t b, std::size_t h,
                         std::size_t q_start, std::size_t q_end, T* out, MaskClassCache* cache,
                         const simd::SimdOps& ops) {
  const std::size_t rows = q_end - q_start;
  const std::size_t Lq = a.q.dims[1], H = a.q.dims[2], D = a.q.dims[3];
  const std::size_t Lkv = a.k.dims[1];
  const std::size_t kh = h / (H / a.k.dims[2]), vh = h / (H / a.v.dims[2]);
  const std::size_t past = Lkv >= Lq ? Lkv - Lq : 0;
  const bool capped = a.softcap != 0.0f;
  const float scalep = capped ? a.scale / a.softcap : a.scale;
  const std::span<float> acc = row_accumulators(rows * D);
  float M[kMaxRows], S[kMaxRows];
  std::size_t start[kMaxRows], end[kMaxRows];
  for (std::size_t r = 0; r < rows; ++r) {
    M[r] = kNegInf;
    S[r] = 0.0f;
    start[r] = 0;
    end[r] = Lkv;
  }
  if (a.has_mask() && cache != nullptr && !a.mask_shape.empty()) {
    const std::size_t L = a.mask_shape.back();
    if (L >= Lkv && L > 0) {
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t q = q_start + r;
        const auto off = mask_row_offset(a.mask_shape, a.mask, a.batch, a.heads, b, h, q, Lkv);
        if (!off) continue;
        const MaskRowClass cls =
            cache->classify(*off / L, a.mask.subspan(*off, Lkv), diag_of(q, past, Lkv));
        if (cls.is_span()) {
          start[r] = cls.start;
          end[r] = cls.end;
        }
      }
    }
  }
  std::size_t lo = Lkv, hi = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    lo = std::min(lo, start[r]);
    hi = std::max(hi, end[r]);
  }
  const std::size_t ks1 = a.k.strides[1], vs1 = a.v.strides[1];
  const T* kbase = a.k.row(b, 0, kh);
  const T* vbase = a.v.row(b, 0, vh);
  for (std::size_t j = lo; j < hi; ++j) {
    if (j + 1 < Lkv) {
      prefetch(kbase + (j + 1) * ks1);
      prefetch(vbase + (j + 1) * vs1);
    }
    const T* krow = kbase + j * ks1;
    const T* vrow = vbase + j * vs1;
    for (std::size_t r = 0; r < rows; ++r) {
      if (j >= end[r]) continue;
      const std::size_t q = q_start + r;
      float mv = 0.0f;
      if (a.has_mask()) {
        const auto off = mask_offset(a.mask_shape, a.batch, a.heads, b, h, q, j);
        if (off && *off < a.mask.size()) mv = a.mask[*off];
        if (mv == kNegInf) continue;
      }
      const float x = dot_row<T>(ops, a.q.row(b, q, h), krow, D);
      float s = x * scalep;
      if (capped) s = std::tanh(s) * a.softcap;
      s = mv + s;
      float* accr = acc.data() + r * D;
      float alpha = 1.0f, w;
      if (s > M[r]) {
        alpha = simd::fast_exp(M[r] - s);
        ops.scale_f32(accr, alpha, D);
        M[r] = s;
        w = 1.0f;
      } else {
        w = simd::fast_exp(s - M[r]);
      }
      mad_row<T>(ops, accr, vrow, w, D);
      S[r] = w + alpha * S[r];
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const float inv = 1.0f / S[r];
    T* o = out + ((b * H + h) * Lq + q_start + r) * D;
    const float* accr = acc.data() + r * D;
    for (std::size_t d = 0; d < D; ++d) o[d] = narrow<T>(accr[d] * inv);
  }
}

namespace {

// Up to 16 MiB of widened keys per worker; longer heads are widened tile by
// tile for every query block instead.
constexpr std::size_t kMaxKeyColumnFloats = std::size_t(4) << 20;

// The columns of keys [t0, t0 + n) of the head at `head` (rows `step`
// apart), widened where not yet done, with zero columns up to the next
// multiple of 16 past them (zero or further keys); null when the head is too
// long to keep.
const float* key_columns_for(KeyColumns& kc, const tessra_core::f16* k, const tessra_core::f16* head,
                             std::size_t step, std::size_t len, std::size_t D, std::size_t t0,
                             std::size_t n, const simd::SimdOps& ops) {
  const std::size_t groups = (len + 15) / 16;
  // Room for a tile that starts anywhere: its padding may run 16 columns past
  // the last group.
  const std::size_t ld = groups * 16 + 16;
  if (D * ld > kMaxKeyColumnFloats) return nullptr;
  if (kc.head != head || kc.step != step || kc.dim != D || kc.len != len) {
    kc.head = head;
    kc.step = step;
    kc.dim = D;
    kc.len = len;
    kc.ld = ld;
    if (kc.data.size() < D * ld) kc.data.resize(D * ld);
    kc.ready.assign(groups, 0);
    for (std::size_t t = 0; t < D; ++t) std::fill_n(kc.data.data() + t * ld + groups * 16, 16, 0.0f);
  }
  const simd::RowOffset key_row{std::size_t(head - k), step};
  // The scores read columns up to the next multiple of 16 past n.
  const std::size_t np = (n + 15) / 16 * 16;
  for (std::size_t g = t0 / 16; g < groups && g * 16 < t0 + np; ++g) {
    if (kc.ready[g]) continue;
    ops.expand_transpose_f16(k, key_row, g * 16, std::min<std::size_t>(16, len - g * 16), D,
                             kc.data.data() + g * 16, ld);
    kc.ready[g] = 1;
  }
  return kc.data.data() + t0;
}

}  // namespace

template <class T>
bool compute_tiled_qblock(const AttnKernelArgs<T>& a, std::size_t b, std::size_t h,
                          std::size_t q_start, std::size_t q_end, T* out,
                          std::vector<float>& key_scratch, KeyColumns& key_columns,
                          std::vector<float>& query_scratch, MaskClassCache* cache,
                          const simd::SimdOps& ops) {
  constexpr bool kF16 = std::is_same_v<T, tessra_core::f16>;
  const std::size_t rows = q_end - q_start;
  const std::size_t Lq = a.q.dims[1], H = a.q.dims[2], D = a.q.dims[3];
  const std::size_t Lkv = a.k.dims[1];
  const std::size_t kh = h / (H / a.k.dims[2]), vh = h / (H / a.v.dims[2]);
  const std::size_t past = Lkv >= Lq ? Lkv - Lq : 0;

  std::size_t start[kMaxRows], end[kMaxRows];
  const float* mrow[kMaxRows];
  for (std::size_t r = 0; r < rows; ++r) {
    start[r] = 0;
    end[r] = Lkv;
    mrow[r] = nullptr;
  }
  if (a.has_mask()) {
    if (a.mask_shape.empty() || cache == nullptr) return false;
    const std::size_t L = a.mask_shape.back();
    for (std::size_t r = 0; r < rows; ++r) {
      if (L < Lkv || L == 0) return false;
      const std::size_t q = q_start + r;
      const auto off = mask_row_offset(a.mask_shape, a.mask, a.batch, a.heads, b, h, q, Lkv);
      if (!off) return false;
      const MaskRowClass cls =
          cache->classify(*off / L, a.mask.subspan(*off, Lkv), diag_of(q, past, Lkv));
      if (cls.is_span()) {
        start[r] = cls.start;
        end[r] = cls.end;
      } else {
        mrow[r] = a.mask.data() + *off;
      }
    }
  }
  std::size_t lo = Lkv, hi = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    lo = std::min(lo, start[r]);
    hi = std::max(hi, end[r]);
  }

  const std::span<float> acc = row_accumulators(rows * D);
  float M[kMaxRows], Z[kMaxRows];
  for (std::size_t r = 0; r < rows; ++r) {
    M[r] = kNegInf;
    Z[r] = 0.0f;
  }
  alignas(64) float S[kMaxRows * kTile] = {};

  bool fast_score = false, pv_tile = false;
  if constexpr (kF16) {
    query_scratch.resize(rows * D, 0.0f);
    for (std::size_t r = 0; r < rows; ++r)
      ops.expand_f16(query_scratch.data() + r * D, a.q.row(b, q_start + r, h), D);
    key_scratch.resize(D * kKeyScratchCols, 0.0f);
    fast_score = ops.score_block != nullptr && ops.expand_transpose_f16 != nullptr && D % 16 == 0;
    pv_tile = ops.pv_tile_f16 != nullptr && D % 16 == 0 && D <= 128;
  }
  const std::size_t ks1 = a.k.strides[1], vs1 = a.v.strides[1];
  const T* kbase = a.k.row(b, 0, kh);
  const T* vbase = a.v.row(b, 0, vh);

  for (std::size_t t0 = lo; t0 < hi; t0 += kTile) {
    const std::size_t t1 = std::min(t0 + kTile, hi), n = t1 - t0;
    if constexpr (kF16) {
      if (fast_score) {
        const float* kt = key_columns_for(key_columns, a.k.data, kbase, ks1, Lkv, D, t0, n, ops);
        if (kt != nullptr) {
          ops.score_block(query_scratch.data(), rows, D, kt, key_columns.ld, a.scale, n, S, kTile);
        } else {
          const std::size_t np = (n + 15) / 16 * 16;
          ops.expand_transpose_f16(a.k.data, simd::RowOffset{std::size_t(kbase - a.k.data), ks1},
                                   t0, n, D, key_scratch.data(), np);
          ops.score_block(query_scratch.data(), rows, D, key_scratch.data(), np, a.scale, n, S,
                          kTile);
        }
      }
    }
    std::size_t ra[kMaxRows], re[kMaxRows];
    for (std::size_t r = 0; r < rows; ++r) {
      ra[r] = std::max(t0, start[r]);
      re[r] = std::min(t1, end[r]);
      if (ra[r] >= re[r]) continue;
      float* srow = S + r * kTile;
      if (!fast_score) {
        const T* qrow = a.q.row(b, q_start + r, h);
        std::size_t j = ra[r];
        for (; j + 4 <= re[r]; j += 4) {
          if (j + 8 <= re[r]) {
            prefetch(kbase + (j + 4) * ks1);
            prefetch(kbase + (j + 6) * ks1);
          }
          float d4[4];
          dot4_rows<T>(ops, qrow, kbase + j * ks1, kbase + (j + 1) * ks1, kbase + (j + 2) * ks1,
                       kbase + (j + 3) * ks1, D, d4);
          for (int u = 0; u < 4; ++u) srow[j - t0 + u] = d4[u] * a.scale;
        }
        for (; j < re[r]; ++j) srow[j - t0] = dot_row<T>(ops, qrow, kbase + j * ks1, D) * a.scale;
      }
      if (mrow[r] != nullptr)
        for (std::size_t j = ra[r]; j < re[r]; ++j) srow[j - t0] += mrow[r][j];
    }
    for (std::size_t r = 0; r < rows; ++r) {
      if (ra[r] >= re[r]) continue;
      float* x = S + r * kTile + (ra[r] - t0);
      const std::size_t len = re[r] - ra[r];
      const float mt = ops.max_f32(x, len);
      if (mt > M[r]) {
        if (M[r] != kNegInf) {
          const float alpha = simd::fast_exp(M[r] - mt);
          float* accr = acc.data() + r * D;
          for (std::size_t d = 0; d < D; ++d) accr[d] *= alpha;
          Z[r] *= alpha;
        }
        M[r] = mt;
      }
      if (M[r] == kNegInf) {
        std::fill_n(x, len, 0.0f);
      } else {
        Z[r] += ops.softmax_row(x, M[r], len);
      }
    }
    // S now holds, for every row, its tile probabilities and 0 where it may
    // not look.
    for (std::size_t r = 0; r < rows; ++r) {
      float* srow = S + r * kTile;
      if (ra[r] >= re[r]) {
        std::fill_n(srow, n, 0.0f);
        continue;
      }
      std::fill(srow, srow + (ra[r] - t0), 0.0f);
      std::fill(srow + (re[r] - t0), srow + n, 0.0f);
    }
    // The tile routine takes all eight rows at once (each value row widened
    // once per tile); the others four at a time.
    const std::size_t per_group = pv_tile ? 8 : 4;
    for (std::size_t r0 = 0; r0 < rows; r0 += per_group) {
      const std::size_t group = std::min<std::size_t>(per_group, rows - r0);
      if constexpr (kF16) {
        if (pv_tile) {
          ops.pv_tile_f16(acc.data() + r0 * D, D, group, D, a.v.data,
                          simd::RowOffset{std::size_t(vbase - a.v.data), vs1}, t0, t1,
                          S + r0 * kTile, kTile);
          continue;
        }
      }
      for (std::size_t j = t0; j < t1; ++j) {
        const T* vrow = vbase + j * vs1;
        for (std::size_t r = r0; r < r0 + group; ++r) {
          const float p = S[r * kTile + (j - t0)];
          if (p == 0.0f) continue;
          mad_row<T>(ops, acc.data() + r * D, vrow, p, D);
        }
      }
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const float inv = 1.0f / Z[r];
    T* o = out + ((b * H + h) * Lq + q_start + r) * D;
    const float* accr = acc.data() + r * D;
    // f16 through the processor's conversion when the table has one.
    if constexpr (kF16) ops.scale_narrow_f16(o, accr, inv, D);
    else
      for (std::size_t d = 0; d < D; ++d) o[d] = narrow<T>(accr[d] * inv);
  }
  return true;
}

template <class T>
Result<Tensor> run(const AttnKernelArgs<T>& a) {
  const std::size_t B = a.q.dims[0], Lq = a.q.dims[1], H = a.q.dims[2], D = a.q.dims[3];
  const simd::SimdOps& ops = simd_ops();
  tessra_core::Vec<T> out(B * H * Lq * D);
  std::fill(out.begin(), out.end(), narrow<T>(0.0f));
  T* o = out.data();
  if constexpr (std::is_same_v<T, tessra_core::bf16>) {
    const std::size_t n = B * H * Lq;
    if (D > 0 && n > 0) {
      auto& pool = flash_attn_pool();
      const std::size_t per = n / (8 * pool.num_threads()) + 1;
      const std::size_t chunk = n < 128 ? n : std::max<std::size_t>(64, per);
      pool.parallel_for(n, chunk, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) row_task<T>(a, r, o + r * D);
      });
    }
  } else {
    std::unique_ptr<MaskClassCache> cache;
    if (a.has_mask()) {
      std::size_t cells = 1;
      for (std::size_t i = 0; i + 1 < a.mask_shape.size(); ++i) cells *= a.mask_shape[i];
      cache = std::make_unique<MaskClassCache>(cells);
    }
    const bool use_tiled = a.softcap == 0.0f;
    const std::size_t NQ = Lq / kMaxRows + (Lq % kMaxRows != 0);
    const std::size_t N = B * H * NQ;
    // Work items in the order batch, key head, query block, query head: the
    // heads sharing a key head follow one another, so a worker's chunk reads
    // the same keys.
    const std::size_t rep = H / a.k.dims[2];
    if (D > 0)
      tessra_core::barrier_pool().execute_chunked(N, [&](std::size_t i0, std::size_t i1) {
        std::vector<float> key_scratch, query_scratch;
        KeyColumns key_columns;
        for (std::size_t i = i0; i < i1; ++i) {
          const std::size_t b = i / (H * NQ), in_b = i % (H * NQ);
          const std::size_t kvh = in_b / (rep * NQ), in_kv = in_b % (rep * NQ);
          const std::size_t qb = in_kv / rep, h = kvh * rep + in_kv % rep;
          const std::size_t qs = qb * kMaxRows, qe = std::min(qs + kMaxRows, Lq);
          if (use_tiled && compute_tiled_qblock<T>(a, b, h, qs, qe, o, key_scratch, key_columns,
                                                   query_scratch, cache.get(), ops))
            continue;
          compute_full_qblock<T>(a, b, h, qs, qe, o, cache.get(), ops);
        }
      });
  }
  return Tensor::from_vec_impl(std::move(out), tessra_core::Shape({B, H, Lq, D}),
                               tessra_core::Device::cpu(), false);
}

template Result<Tensor> run<float>(const AttnKernelArgs<float>&);
template Result<Tensor> run<tessra_core::f16>(const AttnKernelArgs<tessra_core::f16>&);
template Result<Tensor> run<tessra_core::bf16>(const AttnKernelArgs<tessra_core::bf16>&);

}  // namespace corrin_core::attention::cpu::full
