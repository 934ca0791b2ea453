#include "tessra_core/quantized/k_quants.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "quantized/k_quants_avx2.h"
#include "quantized/scale_search.h"
#include "cpu/simd/vec_kernels.h"
#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/result.h"

namespace tessra_core {

namespace {

// ---------------------------------------------------------------------------
// Accelerated kernels. A block format with an AVX2 dot product names it in a
// specialisation of kAvx2BlockDot (the kernel lives in a *_avx2.cpp file and is
// taken when the processor has AVX2 and FMA); the plain types take their
// vector primitive (vec_kernels.h) with AVX2 alone. A type without an entry
// always runs its portable kernel. Which build runs is decided once per type
// and process, into dot_kernels<T>() below. Each entry also sets its kHas*
// flag: a function address compared with null is not a constant expression in
// sanitizer builds, so the compile-time choice reads the flag.

template <class T>
using BlockDotKernel = float (*)(std::span<const T>,
                                 std::span<const typename GgmlRecordInfo<T>::DotPartner>);
template <class T>
constexpr BlockDotKernel<T> kAvx2BlockDot = nullptr;
template <class T>
constexpr bool kHasAvx2BlockDot = false;
template <>
constexpr BlockDotKernel<BlockQ4_0> kAvx2BlockDot<BlockQ4_0> = avx2::vec_dot_q4_0_q8_0;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ4_0> = true;
template <>
constexpr BlockDotKernel<BlockQ8_0> kAvx2BlockDot<BlockQ8_0> = avx2::vec_dot_q8_0_q8_0;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ8_0> = true;
template <>
constexpr BlockDotKernel<BlockQ2K> kAvx2BlockDot<BlockQ2K> = avx2::vec_dot_q2k_q8k;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ2K> = true;
template <>
constexpr BlockDotKernel<BlockQ3K> kAvx2BlockDot<BlockQ3K> = avx2::vec_dot_q3k_q8k;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ3K> = true;
template <>
constexpr BlockDotKernel<BlockQ4K> kAvx2BlockDot<BlockQ4K> = avx2::vec_dot_q4k_q8k;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ4K> = true;
template <>
constexpr BlockDotKernel<BlockQ5K> kAvx2BlockDot<BlockQ5K> = avx2::vec_dot_q5k_q8k;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ5K> = true;
template <>
constexpr BlockDotKernel<BlockQ6K> kAvx2BlockDot<BlockQ6K> = avx2::vec_dot_q6k_q8k;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ6K> = true;
template <>
constexpr BlockDotKernel<BlockQ8K> kAvx2BlockDot<BlockQ8K> = avx2::vec_dot_q8k_q8k;
template <>
constexpr bool kHasAvx2BlockDot<BlockQ8K> = true;

// Four weight rows against one activation row in one pass, the same bits as
// four kAvx2BlockDot calls (same gate).
template <class T>
using BlockDot4Kernel = std::array<float, 4> (*)(
    std::span<const T>, std::span<const T>, std::span<const T>, std::span<const T>,
    std::span<const typename GgmlRecordInfo<T>::DotPartner>);
template <class T>
constexpr BlockDot4Kernel<T> kAvx2BlockDot4 = nullptr;
template <class T>
constexpr bool kHasAvx2BlockDot4 = false;
template <>
constexpr BlockDot4Kernel<BlockQ8_0> kAvx2BlockDot4<BlockQ8_0> = avx2::vec_dot_q8_0_q8_0_4;
template <>
constexpr bool kHasAvx2BlockDot4<BlockQ8_0> = true;
template <>
constexpr BlockDot4Kernel<BlockQ4K> kAvx2BlockDot4<BlockQ4K> = avx2::vec_dot_q4k_q8k_4;
template <>
constexpr bool kHasAvx2BlockDot4<BlockQ4K> = true;
template <>
constexpr BlockDot4Kernel<BlockQ6K> kAvx2BlockDot4<BlockQ6K> = avx2::vec_dot_q6k_q8k_4;
template <>
constexpr bool kHasAvx2BlockDot4<BlockQ6K> = true;

template <class T>
inline constexpr bool kIsPlain =
    std::is_same_v<T, float> || std::is_same_v<T, f16> || std::is_same_v<T, bf16>;

// ---------------------------------------------------------------------------
// Shared helpers.

[[noreturn]] void broken_length(GgmlDType t, const char* op, const char* what) {
  throw Panic(std::string(to_string(t)) + " " + op + ": " + what);
}

// n values must cover `records` records of `per` values.
inline void require_values(std::size_t values, std::size_t records, std::size_t per, GgmlDType t,
                           const char* op) {
  if (values / per < records) broken_length(t, op, "too few values for the records");
}

// Saturating conversions that truncate toward zero; NaN gives 0.
inline uint8_t to_u8_sat(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}
inline int8_t to_i8_sat(float v) {
  if (!(v == v)) return 0;
  if (v <= -128.0f) return -128;
  if (v >= 127.0f) return 127;
  return static_cast<int8_t>(v);
}

inline float widen(f16 h) { return h.to_f32(); }
inline f16 narrow(float v) { return f16::from_f32(v); }

inline uint32_t load_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The first value of largest magnitude, with its sign (NaN never wins).
struct Peak {
  float mag = 0.0f;
  float value = 0.0f;
};
inline Peak magnitude_scan(const float* x, std::size_t n) {
  Peak p;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (p.mag < a) {
      p.mag = a;
      p.value = x[i];
    }
  }
  return p;
}

// Range of a block, ignoring NaN.
struct Range {
  float min = INFINITY;
  float max = -INFINITY;
};
inline Range value_range(const float* x, std::size_t n) {
  Range r;
  for (std::size_t i = 0; i < n; ++i) {
    r.min = std::fmin(r.min, x[i]);
    r.max = std::fmax(r.max, x[i]);
  }
  return r;
}

inline float inverse_or_zero(float d) { return d != 0.0f ? 1.0f / d : 0.0f; }

// ---------------------------------------------------------------------------
// Q4_0

void quantize(std::span<const float> xs, std::span<BlockQ4_0> ys) {
  require_values(xs.size(), ys.size(), QK4_0, GgmlDType::Q4_0, "from_float");
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const float* x = xs.data() + i * QK4_0;
    BlockQ4_0& y = ys[i];
    const Peak peak = magnitude_scan(x, QK4_0);
    const float d = peak.value * -0.125f;
    const float id = inverse_or_zero(d);
    y.d = narrow(d);
    for (std::size_t j = 0; j < QK4_0 / 2; ++j) {
      const uint8_t lo = std::min<uint8_t>(15, to_u8_sat(x[j] * id + 8.5f));
      const uint8_t hi = std::min<uint8_t>(15, to_u8_sat(x[j + QK4_0 / 2] * id + 8.5f));
      y.qs[j] = static_cast<uint8_t>(lo | (hi << 4));
    }
  }
}

void dequantize(std::span<const BlockQ4_0> xs, std::span<float> ys) {
  const std::size_t nb = ys.size() / QK4_0;
  if (xs.size() < nb) broken_length(GgmlDType::Q4_0, "to_float", "too few blocks for the outputs");
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ4_0& x = xs[i];
    float* y = ys.data() + i * QK4_0;
    const float d = widen(x.d);
    for (std::size_t j = 0; j < QK4_0 / 2; ++j) {
      y[j] = static_cast<float>(static_cast<int32_t>(x.qs[j] & 0x0F) - 8) * d;
      y[j + QK4_0 / 2] = static_cast<float>(static_cast<int32_t>(x.qs[j] >> 4) - 8) * d;
    }
  }
}

float dot(std::span<const BlockQ4_0> xs, std::span<const BlockQ8_0> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float sumf = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ4_0& x = xs[i];
    const BlockQ8_0& y = ys[i];
    int32_t sumi = 0;
    for (std::size_t j = 0; j < QK4_0 / 2; ++j) {
      const int32_t v0 = static_cast<int32_t>(x.qs[j] & 0x0F) - 8;
      const int32_t v1 = static_cast<int32_t>(x.qs[j] >> 4) - 8;
      sumi += v0 * y.qs[j] + v1 * y.qs[j + QK4_0 / 2];
    }
    sumf = sumf + (widen(x.d) * static_cast<float>(sumi)) * widen(y.d);
  }
  return sumf;
}

// ---------------------------------------------------------------------------
// Q4_1

void quantize(std::span<const float> xs, std::span<BlockQ4_1> ys) {
  require_values(xs.size(), ys.size(), QK4_1, GgmlDType::Q4_1, "from_float");
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const float* x = xs.data() + i * QK4_1;
    BlockQ4_1& y = ys[i];
    const Range r = value_range(x, QK4_1);
    const float d = (r.max - r.min) / 15.0f;
    const float id = inverse_or_zero(d);
    y.d = narrow(d);
    y.m = narrow(r.min);
    for (std::size_t j = 0; j < QK4_1 / 2; ++j) {
      const uint8_t lo = std::min<uint8_t>(15, to_u8_sat((x[j] - r.min) * id + 0.5f));
      const uint8_t hi = std::min<uint8_t>(15, to_u8_sat((x[j + QK4_1 / 2] - r.min) * id + 0.5f));
      y.qs[j] = static_cast<uint8_t>(lo | (hi << 4));
    }
  }
}

void dequantize(std::span<const BlockQ4_1> xs, std::span<float> ys) {
  const std::size_t nb = ys.size() / QK4_1;
  if (xs.size() < nb) broken_length(GgmlDType::Q4_1, "to_float", "too few blocks for the outputs");
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ4_1& x = xs[i];
    float* y = ys.data() + i * QK4_1;
    const float d = widen(x.d);
    const float m = widen(x.m);
    for (std::size_t j = 0; j < QK4_1 / 2; ++j) {
      y[j] = static_cast<float>(x.qs[j] & 0x0F) * d + m;
      y[j + QK4_1 / 2] = static_cast<float>(x.qs[j] >> 4) * d + m;
    }
  }
}

float dot(std::span<const BlockQ4_1> xs, std::span<const BlockQ8_1> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float sumf = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ4_1& x = xs[i];
    const BlockQ8_1& y = ys[i];
    int32_t sumi = 0;
    for (std::size_t j = 0; j < QK4_1 / 2; ++j) {
      sumi += static_cast<int32_t>(x.qs[j] & 0x0F) * y.qs[j] +
              static_cast<int32_t>(x.qs[j] >> 4) * y.qs[j + QK4_1 / 2];
    }
    const float t = (widen(x.d) * static_cast<float>(sumi)) * widen(y.d) + widen(x.m) * widen(y.s);
    sumf = sumf + t;
  }
  return sumf;
}

// ---------------------------------------------------------------------------
// Q5_0 and Q5_1: the fifth bit of value j is bit j of the word qh.

inline int32_t q5_low(const uint8_t* qs, uint32_t qh, std::size_t j) {
  return static_cast<int32_t>((qs[j] & 0x0F) | (((qh >> j) << 4) & 0x10));
}
inline int32_t q5_high(const uint8_t* qs, uint32_t qh, std::size_t j) {
  return static_cast<int32_t>((qs[j] >> 4) | ((qh >> (j + 12)) & 0x10));
}

void quantize(std::span<const float> xs, std::span<BlockQ5_0> ys) {
  require_values(xs.size(), ys.size(), QK5_0, GgmlDType::Q5_0, "from_float");
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const float* x = xs.data() + i * QK5_0;
    BlockQ5_0& y = ys[i];
    const Peak peak = magnitude_scan(x, QK5_0);
    const float d = peak.value * -0.0625f;
    const float id = inverse_or_zero(d);
    y.d = narrow(d);
    uint32_t qh = 0;
    for (std::size_t j = 0; j < QK5_0 / 2; ++j) {
      const int32_t q0 = std::min<int32_t>(31, to_i8_sat(x[j] * id + 16.5f));
      const int32_t q1 = std::min<int32_t>(31, to_i8_sat(x[j + QK5_0 / 2] * id + 16.5f));
      const uint32_t u0 = static_cast<uint32_t>(q0);
      const uint32_t u1 = static_cast<uint32_t>(q1);
      y.qs[j] = static_cast<uint8_t>((u0 & 0x0F) | ((u1 & 0x0F) << 4));
      qh |= ((u0 & 0x10) >> 4) << j;
      qh |= ((u1 & 0x10) >> 4) << (j + QK5_0 / 2);
    }
    store_u32_le(y.qh, qh);
  }
}

void dequantize(std::span<const BlockQ5_0> xs, std::span<float> ys) {
  const std::size_t nb = ys.size() / QK5_0;
  if (xs.size() < nb) broken_length(GgmlDType::Q5_0, "to_float", "too few blocks for the outputs");
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ5_0& x = xs[i];
    float* y = ys.data() + i * QK5_0;
    const float d = widen(x.d);
    const uint32_t qh = load_u32_le(x.qh);
    for (std::size_t j = 0; j < QK5_0 / 2; ++j) {
      y[j] = static_cast<float>(q5_low(x.qs, qh, j) - 16) * d;
      y[j + QK5_0 / 2] = static_cast<float>(q5_high(x.qs, qh, j) - 16) * d;
    }
  }
}

float dot(std::span<const BlockQ5_0> xs, std::span<const BlockQ8_0> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float sumf = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ5_0& x = xs[i];
    const BlockQ8_0& y = ys[i];
    const uint32_t qh = load_u32_le(x.qh);
    int32_t sumi = 0;
    for (std::size_t j = 0; j < QK5_0 / 2; ++j) {
      sumi += (q5_low(x.qs, qh, j) - 16) * y.qs[j] + (q5_high(x.qs, qh, j) - 16) * y.qs[j + QK5_0 / 2];
    }
    sumf = sumf + (widen(x.d) * static_cast<float>(sumi)) * widen(y.d);
  }
  return sumf;
}

void quantize(std::span<const float> xs, std::span<BlockQ5_1> ys) {
  require_values(xs.size(), ys.size(), QK5_1, GgmlDType::Q5_1, "from_float");
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const float* x = xs.data() + i * QK5_1;
    BlockQ5_1& y = ys[i];
    const Range r = value_range(x, QK5_1);
    const float d = (r.max - r.min) / 31.0f;
    const float id = inverse_or_zero(d);
    y.d = narrow(d);
    y.m = narrow(r.min);
    uint32_t qh = 0;
    for (std::size_t j = 0; j < QK5_1 / 2; ++j) {
      // No upper clamp: (x - min) * id stays at or below 31 by construction.
      const uint32_t q0 = to_u8_sat((x[j] - r.min) * id + 0.5f);
      const uint32_t q1 = to_u8_sat((x[j + QK5_1 / 2] - r.min) * id + 0.5f);
      y.qs[j] = static_cast<uint8_t>((q0 & 0x0F) | ((q1 & 0x0F) << 4));
      qh |= ((q0 & 0x10) >> 4) << j;
      qh |= ((q1 & 0x10) >> 4) << (j + QK5_1 / 2);
    }
    store_u32_le(y.qh, qh);
  }
}

void dequantize(std::span<const BlockQ5_1> xs, std::span<float> ys) {
  const std::size_t nb = ys.size() / QK5_1;
  if (xs.size() < nb) broken_length(GgmlDType::Q5_1, "to_float", "too few blocks for the outputs");
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ5_1& x = xs[i];
    float* y = ys.data() + i * QK5_1;
    const float d = widen(x.d);
    const float m = widen(x.m);
    const uint32_t qh = load_u32_le(x.qh);
    for (std::size_t j = 0; j < QK5_1 / 2; ++j) {
      y[j] = static_cast<float>(q5_low(x.qs, qh, j)) * d + m;
      y[j + QK5_1 / 2] = static_cast<float>(q5_high(x.qs, qh, j)) * d + m;
    }
  }
}

float dot(std::span<const BlockQ5_1> xs, std::span<const BlockQ8_1> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float sumf = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockQ5_1& x = xs[i];
    const BlockQ8_1& y = ys[i];
    const uint32_t qh = load_u32_le(x.qh);
    int32_t sumi = 0;
    for (std::size_t j = 0; j < QK5_1 / 2; ++j) {
      sumi += q5_low(x.qs, qh, j) * y.qs[j] + q5_high(x.qs, qh, j) * y.qs[j + QK5_1 / 2];
    }
    const float t = (widen(x.d) * static_cast<float>(sumi)) * widen(y.d) + widen(x.m) * widen(y.s);
    sumf = sumf + t;
  }
  return sumf;
}

// ---------------------------------------------------------------------------
// Q8_0 and Q8_1

// Shared by both 8-bit formats: returns the f32 scale, writes d and qs.
template <class Block>
inline void quantize_q8_levels(const float* x, Block& y) {
  float amax = 0.0f;
  for (std::size_t j = 0; j < QK8_0; ++j) amax = std::fmax(amax, std::fabs(x[j]));
  const float d = amax / 127.0f;
  const float id = inverse_or_zero(d);
  y.d = narrow(d);
  for (std::size_t j = 0; j < QK8_0; ++j) y.qs[j] = to_i8_sat(std::round(x[j] * id));
}

void quantize(std::span<const float> xs, std::span<BlockQ8_0> ys) {
  require_values(xs.size(), ys.size(), QK8_0, GgmlDType::Q8_0, "from_float");
  for (std::size_t i = 0; i < ys.size(); ++i) quantize_q8_levels(xs.data() + i * QK8_0, ys[i]);
}

void quantize(std::span<const float> xs, std::span<BlockQ8_1> ys) {
  require_values(xs.size(), ys.size(), QK8_1, GgmlDType::Q8_1, "from_float");
  for (std::size_t i = 0; i < ys.size(); ++i) {
    BlockQ8_1& y = ys[i];
    quantize_q8_levels(xs.data() + i * QK8_1, y);
    int32_t sum = 0;
    for (std::size_t j = 0; j < QK8_1; ++j) sum += y.qs[j];
    // Both factors are the half-precision values, as a reader of the record sees them.
    y.s = narrow(widen(narrow(static_cast<float>(sum))) * widen(y.d));
  }
}

template <class Block>
inline void dequantize_q8_block(const Block& x, float* y) {
  const float d = widen(x.d);
  for (std::size_t j = 0; j < QK8_0; ++j) y[j] = static_cast<float>(x.qs[j]) * d;
}

void dequantize(std::span<const BlockQ8_0> xs, std::span<float> ys) {
  const std::size_t nb = ys.size() / QK8_0;
  if (xs.size() < nb) broken_length(GgmlDType::Q8_0, "to_float", "too few blocks for the outputs");
  for (std::size_t i = 0; i < nb; ++i) dequantize_q8_block(xs[i], ys.data() + i * QK8_0);
}

void dequantize(std::span<const BlockQ8_1> xs, std::span<float> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size() / QK8_1);
  for (std::size_t i = 0; i < nb; ++i) dequantize_q8_block(xs[i], ys.data() + i * QK8_1);
}

template <class Block>
inline float dot_q8(std::span<const Block> xs, std::span<const Block> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float sumf = 0.0f;
  for (std::size_t i = 0; i < nb; ++i) {
    int32_t sumi = 0;
    for (std::size_t j = 0; j < QK8_0; ++j) {
      sumi += static_cast<int32_t>(xs[i].qs[j]) * static_cast<int32_t>(ys[i].qs[j]);
    }
    sumf = sumf + (widen(xs[i].d) * static_cast<float>(sumi)) * widen(ys[i].d);
  }
  return sumf;
}

float dot(std::span<const BlockQ8_0> xs, std::span<const BlockQ8_0> ys) { return dot_q8(xs, ys); }
float dot(std::span<const BlockQ8_1> xs, std::span<const BlockQ8_1> ys) { return dot_q8(xs, ys); }

// ---------------------------------------------------------------------------
// K-quant helpers

// Records processed by the encoders and decoders of Q2K to Q5K: the common
// prefix of whole 256-value runs and records.
inline std::size_t k_records(std::size_t values, std::size_t records) {
  return std::min(values / QK_K, records);
}

// Importance weights must cover every column offset the first `nb` records use.
inline std::size_t imatrix_blocks_per_row(std::size_t nb, std::size_t n_per_row,
                                          std::size_t n_weights, GgmlDType t) {
  const std::size_t bpr = n_per_row / QK_K;
  if (nb == 0) return bpr;
  if (bpr == 0) broken_length(t, "from_float_imatrix", "n_per_row below 256");
  if (n_weights / QK_K < std::min(nb, bpr)) {
    broken_length(t, "from_float_imatrix", "fewer importance weights than columns");
  }
  return bpr;
}

// Sum of squares of a record's values, from -0.0 in value order.
inline float sum_of_squares(const float* x) {
  float s = -0.0f;
  for (std::size_t i = 0; i < QK_K; ++i) s = s + x[i] * x[i];
  return s;
}

inline float fold_max(const float* v, std::size_t n) {
  float m = 0.0f;
  for (std::size_t i = 0; i < n; ++i) m = std::fmax(m, v[i]);
  return m;
}

// Q4K/Q5K: 6-bit scale and minimum levels of sub-block j.
struct ScaleMin {
  uint8_t sc;
  uint8_t m;
};
inline ScaleMin get_scale_min_k4(std::size_t j, const uint8_t* q) {
  if (j < 4) return {static_cast<uint8_t>(q[j] & 63), static_cast<uint8_t>(q[j + 4] & 63)};
  return {static_cast<uint8_t>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4)),
          static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4))};
}
inline void pack_scale_min_k4(const uint8_t* ls, const uint8_t* lm, uint8_t* q) {
  for (std::size_t j = 0; j < QK_K / 32; ++j) {
    if (j < 4) {
      q[j] = ls[j];
      q[j + 4] = lm[j];
    } else {
      q[j + 4] = static_cast<uint8_t>((ls[j] & 0x0F) | ((lm[j] & 0x0F) << 4));
      q[j - 4] = static_cast<uint8_t>(q[j - 4] | ((ls[j] >> 4) << 6));
      q[j] = static_cast<uint8_t>(q[j] | ((lm[j] >> 4) << 6));
    }
  }
}

// Q3K: the 6-bit scale level of sub-block j (signed scale = level - 32).
inline int32_t q3k_scale(const uint8_t* scales, std::size_t j) {
  const uint32_t low = j < 8 ? (scales[j] & 0x0F) : (scales[j - 8] >> 4);
  const uint32_t high = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
  return static_cast<int32_t>(low | (high << 4));
}
inline void q3k_or_scale(uint8_t* scales, std::size_t j, uint32_t s) {
  if (j < 8) {
    scales[j] = static_cast<uint8_t>(scales[j] | (s & 0x0F));
  } else {
    scales[j - 8] = static_cast<uint8_t>(scales[j - 8] | ((s & 0x0F) << 4));
  }
  scales[8 + j % 4] = static_cast<uint8_t>(scales[8 + j % 4] | ((s >> 4) << (2 * (j / 4))));
}

// Q2K and Q3K: four 2-bit fields per qs byte (values 128h + 32g + l, g = 0..3).
inline void pack_2bit(const uint8_t* L, uint8_t* qs) {
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t l = 0; l < 32; ++l) {
      const uint8_t* s = L + 128 * h + l;
      qs[32 * h + l] = static_cast<uint8_t>(s[0] | (s[32] << 2) | (s[64] << 4) | (s[96] << 6));
    }
  }
}
inline uint8_t unpack_2bit(const uint8_t* qs, std::size_t i) {
  const std::size_t h = i / 128;
  const std::size_t g = (i % 128) / 32;
  const std::size_t l = i % 32;
  return static_cast<uint8_t>((qs[32 * h + l] >> (2 * g)) & 3);
}

// ---------------------------------------------------------------------------
// Q2K

// Steps shared by both Q2K encoders once d, dmin and the scale bytes are set.
void q2k_fill_levels(const float* x, BlockQ2K& y) {
  uint8_t L[QK_K] = {};
  const float d = widen(y.d);
  const float dmin = widen(y.dmin);
  for (std::size_t j = 0; j < QK_K / 16; ++j) {
    const float dj = static_cast<float>(y.scales[j] & 0x0F) * d;
    if (dj == 0.0f) continue;
    const float dm = dmin * static_cast<float>(y.scales[j] >> 4);
    for (std::size_t l = 0; l < 16; ++l) {
      L[16 * j + l] = static_cast<uint8_t>(std::clamp(nearest((x[16 * j + l] + dm) / dj), 0, 3));
    }
  }
  pack_2bit(L, y.qs);
}

void quantize(std::span<const float> xs, std::span<BlockQ2K> ys) {
  const std::size_t nb = k_records(xs.size(), ys.size());
  for (std::size_t b = 0; b < nb; ++b) {
    const float* x = xs.data() + b * QK_K;
    BlockQ2K& y = ys[b];
    float scales[QK_K / 16];
    float mins[QK_K / 16];
    for (std::size_t j = 0; j < QK_K / 16; ++j) {
      const auto [s, m] = make_qkx1_quants(3, 5, std::span<const float>(x + 16 * j, 16));
      scales[j] = s;
      mins[j] = m;
    }
    const float max_scale = fold_max(scales, QK_K / 16);
    const float max_min = fold_max(mins, QK_K / 16);
    if (max_scale > 0.0f) {
      const float inv = 15.0f / max_scale;
      for (std::size_t j = 0; j < QK_K / 16; ++j) {
        y.scales[j] = static_cast<uint8_t>(nearest(scales[j] * inv));
      }
      y.d = narrow(max_scale / 15.0f);
    } else {
      std::fill(std::begin(y.scales), std::end(y.scales), uint8_t{0});
      y.d = narrow(0.0f);
    }
    if (max_min > 0.0f) {
      const float inv = 15.0f / max_min;
      for (std::size_t j = 0; j < QK_K / 16; ++j) {
        const uint32_t lm = static_cast<uint32_t>(nearest(mins[j] * inv));
        y.scales[j] = static_cast<uint8_t>(y.scales[j] | static_cast<uint8_t>(lm << 4));
      }
      y.dmin = narrow(max_min / 15.0f);
    } else {
      y.dmin = narrow(0.0f);
    }
    q2k_fill_levels(x, y);
  }
}

void quantize_imatrix(std::span<const float> xs, std::span<BlockQ2K> ys, std::span<const float> imp,
                      std::size_t n_per_row) {
  const std::size_t nb = k_records(xs.size(), ys.size());
  const std::size_t bpr = imatrix_blocks_per_row(nb, n_per_row, imp.size(), GgmlDType::Q2K);
  for (std::size_t b = 0; b < nb; ++b) {
    const float* x = xs.data() + b * QK_K;
    BlockQ2K& y = ys[b];
    const float sigma2 = sum_of_squares(x) * (1.0f / 256.0f);
    const float* qw = imp.data() + (b % bpr) * QK_K;
    float scales[16];
    float mins[16];
    float sw[16];
    for (std::size_t j = 0; j < 16; ++j) {
      float w[16];
      float sumw = 0.0f;
      for (std::size_t l = 0; l < 16; ++l) {
        const float v = x[16 * j + l];
        w[l] = std::sqrt(v * v + sigma2) * qw[16 * j + l];
        sumw = sumw + w[l];
      }
      sw[j] = sumw;
      const auto [s, m] = make_qkx3_quants(3, std::span<const float>(x + 16 * j, 16),
                                           std::span<const float>(w, 16), -0.9f, 0.05f, 36, false);
      scales[j] = s;
      mins[j] = m;
    }
    uint8_t ls[16];
    uint8_t lm[16];
    const float d_block = make_qp_quants(16, 15, scales, ls, sw);
    const float m_block = make_qp_quants(16, 15, mins, lm, sw);
    y.d = narrow(d_block);
    y.dmin = narrow(m_block);
    for (std::size_t j = 0; j < 16; ++j) y.scales[j] = static_cast<uint8_t>(ls[j] | (lm[j] << 4));
    q2k_fill_levels(x, y);
  }
}

void dequantize(std::span<const BlockQ2K> xs, std::span<float> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size() / QK_K);
  for (std::size_t b = 0; b < nb; ++b) {
    const BlockQ2K& x = xs[b];
    float* y = ys.data() + b * QK_K;
    const float d = widen(x.d);
    const float dmin = widen(x.dmin);
    for (std::size_t i = 0; i < QK_K; ++i) {
      const std::size_t j = i / 16;
      const float dl = d * static_cast<float>(x.scales[j] & 0x0F);
      const float ml = dmin * static_cast<float>(x.scales[j] >> 4);
      y[i] = static_cast<float>(unpack_2bit(x.qs, i)) * dl - ml;
    }
  }
}

float dot(std::span<const BlockQ2K> xs, std::span<const BlockQ8K> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float sumf = 0.0f;
  for (std::size_t b = 0; b < nb; ++b) {
    const BlockQ2K& x = xs[b];
    const BlockQ8K& y = ys[b];
    int32_t summs = 0;
    int32_t isum = 0;
    for (std::size_t j = 0; j < 16; ++j) {
      summs += static_cast<int32_t>(y.bsums[j]) * static_cast<int32_t>(x.scales[j] >> 4);
      int32_t sub = 0;
      for (std::size_t i = 16 * j; i < 16 * j + 16; ++i) {
        sub += static_cast<int32_t>(y.qs[i]) * static_cast<int32_t>(unpack_2bit(x.qs, i));
      }
      isum += static_cast<int32_t>(x.scales[j] & 0x0F) * sub;
    }
    const float dd = widen(x.d) * y.d;
    const float dm = y.d * widen(x.dmin);
    sumf = sumf + (dd * static_cast<float>(isum) - dm * static_cast<float>(summs));
  }
  return sumf;
}

// ---------------------------------------------------------------------------
// Q3K

inline int32_t q3k_level(const BlockQ3K& x, std::size_t i) {
  const int32_t low = unpack_2bit(x.qs, i);
  const bool high = ((x.hmask[i % 32] >> (i / 32)) & 1) != 0;
  return high ? low : low - 4;
}

// Steps shared by both Q3K encoders once d and the scale bytes are set. L
// holds entries 0..7; sub-blocks with a zero scale keep what L already holds.
void q3k_fill_levels(const float* x, BlockQ3K& y, uint8_t* L) {
  const float d = widen(y.d);
  for (std::size_t j = 0; j < 16; ++j) {
    const float dj = (static_cast<float>(q3k_scale(y.scales, j)) - 32.0f) * d;
    if (dj == 0.0f) continue;
    for (std::size_t l = 0; l < 16; ++l) {
      L[16 * j + l] = static_cast<uint8_t>(std::clamp(nearest(x[16 * j + l] / dj), -4, 3) + 4);
    }
  }
  std::fill(std::begin(y.hmask), std::end(y.hmask), uint8_t{0});
  for (std::size_t k = 0; k < QK_K; ++k) {
    if (L[k] > 3) {
      y.hmask[k % 32] = static_cast<uint8_t>(y.hmask[k % 32] | (1u << (k / 32)));
      L[k] = static_cast<uint8_t>(L[k] - 4);
    }
  }
  pack_2bit(L, y.qs);
}

void quantize(std::span<const float> xs, std::span<BlockQ3K> ys) {
  const std::size_t nb = k_records(xs.size(), ys.size());
  for (std::size_t b = 0; b < nb; ++b) {
    const float* x = xs.data() + b * QK_K;
    BlockQ3K& y = ys[b];
    float scales[16];
    float max_scale = 0.0f;
    for (std::size_t j = 0; j < 16; ++j) {
      scales[j] = make_q3_quants(std::span<const float>(x + 16 * j, 16), 4, true);
      if (std::fabs(scales[j]) > std::fabs(max_scale)) max_scale = scales[j];
    }
    std::fill(std::begin(y.scales), std::end(y.scales), uint8_t{0});
    if (max_scale != 0.0f) {
      const float inv = -32.0f / max_scale;
      for (std::size_t j = 0; j < 16; ++j) {
        const int32_t l = std::clamp(nearest(scales[j] * inv), -32, 31);
        q3k_or_scale(y.scales, j, static_cast<uint32_t>(l + 32));
      }
      y.d = narrow(1.0f / inv);
    } else {
      y.d = narrow(0.0f);
    }
    uint8_t L[QK_K] = {};
    q3k_fill_levels(x, y, L);
  }
}

void quantize_imatrix(std::span<const float> xs, std::span<BlockQ3K> ys, std::span<const float> imp,
                      std::size_t n_per_row) {
  const std::size_t nb = k_records(xs.size(), ys.size());
  const std::size_t bpr = imatrix_blocks_per_row(nb, n_per_row, imp.size(), GgmlDType::Q3K);
  for (std::size_t b = 0; b < nb; ++b) {
    const float* x = xs.data() + b * QK_K;
    BlockQ3K& y = ys[b];
    uint8_t L[QK_K] = {};
    const float s2 = sum_of_squares(x);
    const float sigma2 = (s2 + s2) * (1.0f / 256.0f);
    const float* qw = imp.data() + (b % bpr) * QK_K;
    float scales[16];
    float sw[16];
    for (std::size_t j = 0; j < 16; ++j) {
      float w[16];
      float sumw = 0.0f;
      for (std::size_t l = 0; l < 16; ++l) {
        const float v = x[16 * j + l];
        w[l] = std::sqrt(v * v + sigma2) * qw[16 * j + l];
        sumw = sumw + w[l];
      }
      sw[j] = sumw;
      scales[j] = make_qx_quants(16, 4, std::span<const float>(x + 16 * j, 16),
                                 std::span<uint8_t>(L + 16 * j, 16), 1,
                                 std::span<const float>(w, 16));
    }
    std::fill(std::begin(y.scales), std::end(y.scales), uint8_t{0});
    uint8_t ls[16];
    const float d_block = make_qx_quants(16, 32, scales, ls, 1, std::span<const float>(sw));
    y.d = narrow(d_block);
    for (std::size_t j = 0; j < 16; ++j) q3k_or_scale(y.scales, j, ls[j]);
    q3k_fill_levels(x, y, L);
  }
}

void dequantize(std::span<const BlockQ3K> xs, std::span<float> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size() / QK_K);
  for (std::size_t b = 0; b < nb; ++b) {
    const BlockQ3K& x = xs[b];
    float* y = ys.data() + b * QK_K;
    const float d = widen(x.d);
    for (std::size_t j = 0; j < 16; ++j) {
      const float dl = (static_cast<float>(q3k_scale(x.scales, j)) - 32.0f) * d;
      for (std::size_t i = 16 * j; i < 16 * j + 16; ++i) {
        y[i] = static_cast<float>(q3k_level(x, i)) * dl;
      }
    }
  }
}

float dot(std::span<const BlockQ3K> xs, std::span<const BlockQ8K> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float acc[8] = {};
  for (std::size_t b = 0; b < nb; ++b) {
    const BlockQ3K& x = xs[b];
    const BlockQ8K& y = ys[b];
    int8_t a[QK_K];
    for (std::size_t i = 0; i < QK_K; ++i) a[i] = static_cast<int8_t>(q3k_level(x, i));
    int32_t aux[8] = {};
    for (std::size_t j = 0; j < 16; ++j) {
      const int32_t sc = q3k_scale(x.scales, j) - 32;
      for (std::size_t t = 0; t < 8; ++t) {
        const std::size_t i0 = 16 * j + t;
        const std::size_t i1 = 16 * j + 8 + t;
        aux[t] += sc * (static_cast<int32_t>(y.qs[i0]) * a[i0] + static_cast<int32_t>(y.qs[i1]) * a[i1]);
      }
    }
    const float dd = widen(x.d) * y.d;
    for (std::size_t t = 0; t < 8; ++t) acc[t] = acc[t] + dd * static_cast<float>(aux[t]);
  }
  float sum = acc[0];
  for (std::size_t t = 1; t < 8; ++t) sum = sum + acc[t];
  return sum;
}

// ---------------------------------------------------------------------------
// Q4K and Q5K share everything but the width of a level.

template <class Block>
inline constexpr int32_t kKMaxLevel = std::is_same_v<Block, BlockQ5K> ? 31 : 15;

// Level of value i (0..15 or 0..31).
inline uint8_t k_level(const BlockQ4K& x, std::size_t i) {
  const std::size_t g = i / 64;
  const std::size_t l = i % 32;
  const uint8_t byte = x.qs[32 * g + l];
  return (i % 64) < 32 ? (byte & 0x0F) : (byte >> 4);
}
inline uint8_t k_level(const BlockQ5K& x, std::size_t i) {
  const std::size_t g = i / 64;
  const std::size_t l = i % 32;
  const bool upper = (i % 64) >= 32;
  const uint8_t byte = x.qs[32 * g + l];
  const uint8_t nibble = upper ? (byte >> 4) : (byte & 0x0F);
  const uint8_t bit = (x.qh[l] >> (2 * g + (upper ? 1 : 0))) & 1;
  return static_cast<uint8_t>(nibble | (bit << 4));
}

inline void k_pack_levels(const uint8_t* L, BlockQ4K& y) {
  for (std::size_t g = 0; g < 4; ++g) {
    for (std::size_t l = 0; l < 32; ++l) {
      y.qs[32 * g + l] = static_cast<uint8_t>(L[64 * g + l] | (L[64 * g + 32 + l] << 4));
    }
  }
}
inline void k_pack_levels(const uint8_t* L, BlockQ5K& y) {
  std::fill(std::begin(y.qh), std::end(y.qh), uint8_t{0});
  for (std::size_t g = 0; g < 4; ++g) {
    for (std::size_t l = 0; l < 32; ++l) {
      uint8_t l1 = L[64 * g + l];
      if (l1 > 15) {
        l1 = static_cast<uint8_t>(l1 - 16);
        y.qh[l] = static_cast<uint8_t>(y.qh[l] | (1u << (2 * g)));
      }
      uint8_t l2 = L[64 * g + 32 + l];
      if (l2 > 15) {
        l2 = static_cast<uint8_t>(l2 - 16);
        y.qh[l] = static_cast<uint8_t>(y.qh[l] | (1u << (2 * g + 1)));
      }
      y.qs[32 * g + l] = static_cast<uint8_t>(l1 | (l2 << 4));
    }
  }
}

// Steps shared by both encoders once d, dmin and the scale bytes are set.
template <class Block>
void k_fill_levels(const float* x, Block& y) {
  uint8_t L[QK_K] = {};
  const float d = widen(y.d);
  const float dmin = widen(y.dmin);
  for (std::size_t j = 0; j < QK_K / 32; ++j) {
    const ScaleMin sm = get_scale_min_k4(j, y.scales);
    const float dj = d * static_cast<float>(sm.sc);
    if (dj == 0.0f) continue;
    const float dm = dmin * static_cast<float>(sm.m);
    for (std::size_t l = 0; l < 32; ++l) {
      L[32 * j + l] = static_cast<uint8_t>(
          std::clamp(nearest((x[32 * j + l] + dm) / dj), 0, kKMaxLevel<Block>));
    }
  }
  k_pack_levels(L, y);
}

template <class Block>
void quantize_k(std::span<const float> xs, std::span<Block> ys) {
  const std::size_t nb = k_records(xs.size(), ys.size());
  for (std::size_t b = 0; b < nb; ++b) {
    const float* x = xs.data() + b * QK_K;
    Block& y = ys[b];
    float scales[8];
    float mins[8];
    for (std::size_t j = 0; j < 8; ++j) {
      const auto [s, m] =
          make_qkx1_quants(kKMaxLevel<Block>, 5, std::span<const float>(x + 32 * j, 32));
      scales[j] = s;
      mins[j] = m;
    }
    const float max_scale = fold_max(scales, 8);
    const float max_min = fold_max(mins, 8);
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
    uint8_t ls[8];
    uint8_t lm[8];
    for (std::size_t j = 0; j < 8; ++j) {
      ls[j] = static_cast<uint8_t>(std::min(nearest(inv_scale * scales[j]), 63));
      lm[j] = static_cast<uint8_t>(std::min(nearest(inv_min * mins[j]), 63));
    }
    pack_scale_min_k4(ls, lm, y.scales);
    y.d = narrow(max_scale / 63.0f);
    y.dmin = narrow(max_min / 63.0f);
    k_fill_levels(x, y);
  }
}

template <class Block>
void quantize_imatrix_k(std::span<const float> xs, std::span<Block> ys, std::span<const float> imp,
                        std::size_t n_per_row) {
  const std::size_t nb = k_records(xs.size(), ys.size());
  const std::size_t bpr =
      imatrix_blocks_per_row(nb, n_per_row, imp.size(), GgmlRecordInfo<Block>::DTYPE);
  for (std::size_t b = 0; b < nb; ++b) {
    const float* x = xs.data() + b * QK_K;
    Block& y = ys[b];
    const float s2 = sum_of_squares(x);
    const float sigma2 = (s2 + s2) * (1.0f / 256.0f);
    const float* qw = imp.data() + (b % bpr) * QK_K;
    float scales[8];
    float mins[8];
    float sw[8];
    for (std::size_t j = 0; j < 8; ++j) {
      float w[32];
      float sumw = 0.0f;
      for (std::size_t l = 0; l < 32; ++l) {
        const float v = x[32 * j + l];
        w[l] = std::sqrt(v * v + sigma2) * qw[32 * j + l];
        sumw = sumw + w[l];
      }
      sw[j] = sumw;
      const auto [s, m] =
          make_qkx3_quants(kKMaxLevel<Block>, std::span<const float>(x + 32 * j, 32),
                           std::span<const float>(w, 32), -0.9f, 0.05f, 36, false);
      scales[j] = s;
      mins[j] = m;
    }
    uint8_t ls[8];
    uint8_t lm[8];
    const float d_block = make_qp_quants(8, 63, scales, ls, sw);
    const float m_block = make_qp_quants(8, 63, mins, lm, sw);
    pack_scale_min_k4(ls, lm, y.scales);
    y.d = narrow(d_block);
    y.dmin = narrow(m_block);
    k_fill_levels(x, y);
  }
}

template <class Block>
void dequantize_k(std::span<const Block> xs, std::span<float> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size() / QK_K);
  for (std::size_t b = 0; b < nb; ++b) {
    const Block& x = xs[b];
    float* y = ys.data() + b * QK_K;
    const float d = widen(x.d);
    const float dmin = widen(x.dmin);
    for (std::size_t g = 0; g < 4; ++g) {
      const ScaleMin a = get_scale_min_k4(2 * g, x.scales);
      const ScaleMin c = get_scale_min_k4(2 * g + 1, x.scales);
      const float d1 = d * static_cast<float>(a.sc);
      const float m1 = dmin * static_cast<float>(a.m);
      const float d2 = d * static_cast<float>(c.sc);
      const float m2 = dmin * static_cast<float>(c.m);
      for (std::size_t l = 0; l < 32; ++l) {
        y[64 * g + l] = static_cast<float>(k_level(x, 64 * g + l)) * d1 - m1;
      }
      for (std::size_t l = 0; l < 32; ++l) {
        y[64 * g + 32 + l] = static_cast<float>(k_level(x, 64 * g + 32 + l)) * d2 - m2;
      }
    }
  }
}

template <class Block>
float dot_k(std::span<const Block> xs, std::span<const BlockQ8K> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float sums[8] = {};
  float sumf = 0.0f;
  for (std::size_t b = 0; b < nb; ++b) {
    const Block& x = xs[b];
    const BlockQ8K& y = ys[b];
    uint8_t a[QK_K];
    for (std::size_t i = 0; i < QK_K; ++i) a[i] = k_level(x, i);
    int32_t sumi = 0;
    int32_t aux[8] = {};
    for (std::size_t j = 0; j < 8; ++j) {
      const ScaleMin sm = get_scale_min_k4(j, x.scales);
      sumi += static_cast<int32_t>(sm.m) *
              (static_cast<int32_t>(y.bsums[2 * j]) + static_cast<int32_t>(y.bsums[2 * j + 1]));
      for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t t = 0; t < 8; ++t) {
          const std::size_t i = 32 * j + 8 * k + t;
          aux[t] += static_cast<int32_t>(sm.sc) * (static_cast<int32_t>(y.qs[i]) * a[i]);
        }
      }
    }
    const float dd = widen(x.d) * y.d;
    for (std::size_t t = 0; t < 8; ++t) sums[t] = sums[t] + dd * static_cast<float>(aux[t]);
    const float dm = widen(x.dmin) * y.d;
    sumf = sumf - dm * static_cast<float>(sumi);
  }
  float total = sums[0];
  for (std::size_t t = 1; t < 8; ++t) total = total + sums[t];
  return total + sumf;
}

void quantize(std::span<const float> xs, std::span<BlockQ4K> ys) { quantize_k(xs, ys); }
void quantize(std::span<const float> xs, std::span<BlockQ5K> ys) { quantize_k(xs, ys); }
void quantize_imatrix(std::span<const float> xs, std::span<BlockQ4K> ys, std::span<const float> imp,
                      std::size_t n_per_row) {
  quantize_imatrix_k(xs, ys, imp, n_per_row);
}
void quantize_imatrix(std::span<const float> xs, std::span<BlockQ5K> ys, std::span<const float> imp,
                      std::size_t n_per_row) {
  quantize_imatrix_k(xs, ys, imp, n_per_row);
}
void dequantize(std::span<const BlockQ4K> xs, std::span<float> ys) { dequantize_k(xs, ys); }
void dequantize(std::span<const BlockQ5K> xs, std::span<float> ys) { dequantize_k(xs, ys); }
float dot(std::span<const BlockQ4K> xs, std::span<const BlockQ8K> ys) { return dot_k(xs, ys); }
float dot(std::span<const BlockQ5K> xs, std::span<const BlockQ8K> ys) { return dot_k(xs, ys); }

// ---------------------------------------------------------------------------
// Q6K

// Signed value (-32..31) of value i.
inline int32_t q6k_value(const BlockQ6K& x, std::size_t i) {
  const std::size_t h = i / 128;
  const std::size_t k = (i % 128) / 32;
  const std::size_t l = i % 32;
  const uint8_t lbyte = x.ql[64 * h + 32 * (k & 1) + l];
  const uint32_t low = (k < 2) ? (lbyte & 0x0F) : (lbyte >> 4);
  const uint32_t high = (x.qh[32 * h + l] >> (2 * k)) & 3;
  return static_cast<int32_t>(low | (high << 4)) - 32;
}

// Shared by both Q6K encoders. `weights` is null for the plain encoder or
// points at the record's 256 importance weights. L holds the levels 0..63 of
// the previous record; every group's search overwrites its 16 entries.
void q6k_encode(const float* x, const float* weights, BlockQ6K& y, uint8_t* L) {
  float scales[16];
  float peak = 0.0f;
  for (std::size_t j = 0; j < 16; ++j) {
    std::optional<std::span<const float>> w;
    if (weights != nullptr) w = std::span<const float>(weights + 16 * j, 16);
    scales[j] = make_qx_quants(16, 32, std::span<const float>(x + 16 * j, 16),
                               std::span<uint8_t>(L + 16 * j, 16), 1, w);
    if (std::fabs(scales[j]) > std::fabs(peak)) peak = scales[j];
  }
  const float inv = -128.0f / peak;
  y.d = narrow(1.0f / inv);
  for (std::size_t j = 0; j < 16; ++j) {
    y.scales[j] = static_cast<int8_t>(std::min(nearest(scales[j] * inv), 127));
  }
  const float d = widen(y.d);
  for (std::size_t j = 0; j < 16; ++j) {
    const float dj = static_cast<float>(y.scales[j]) * d;
    if (dj == 0.0f) continue;
    for (std::size_t l = 0; l < 16; ++l) {
      L[16 * j + l] = static_cast<uint8_t>(std::clamp(nearest(x[16 * j + l] / dj), -32, 31) + 32);
    }
  }
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t l = 0; l < 32; ++l) {
      const uint8_t* s = L + 128 * h + l;
      const uint8_t l0 = s[0], l1 = s[32], l2 = s[64], l3 = s[96];
      y.ql[64 * h + l] = static_cast<uint8_t>((l0 & 0x0F) | ((l2 & 0x0F) << 4));
      y.ql[64 * h + 32 + l] = static_cast<uint8_t>((l1 & 0x0F) | ((l3 & 0x0F) << 4));
      y.qh[32 * h + l] =
          static_cast<uint8_t>((l0 >> 4) | ((l1 >> 4) << 2) | ((l2 >> 4) << 4) | ((l3 >> 4) << 6));
    }
  }
}

void quantize(std::span<const float> xs, std::span<BlockQ6K> ys) {
  require_values(xs.size(), ys.size(), QK_K, GgmlDType::Q6K, "from_float");
  uint8_t L[QK_K] = {};
  for (std::size_t b = 0; b < ys.size(); ++b) q6k_encode(xs.data() + b * QK_K, nullptr, ys[b], L);
}

void quantize_imatrix(std::span<const float> xs, std::span<BlockQ6K> ys, std::span<const float> imp,
                      std::size_t n_per_row) {
  require_values(xs.size(), ys.size(), QK_K, GgmlDType::Q6K, "from_float_imatrix");
  const std::size_t bpr = imatrix_blocks_per_row(ys.size(), n_per_row, imp.size(), GgmlDType::Q6K);
  uint8_t L[QK_K] = {};
  for (std::size_t b = 0; b < ys.size(); ++b) {
    q6k_encode(xs.data() + b * QK_K, imp.data() + (b % bpr) * QK_K, ys[b], L);
  }
}

void dequantize(std::span<const BlockQ6K> xs, std::span<float> ys) {
  if (ys.size() / QK_K < xs.size()) broken_length(GgmlDType::Q6K, "to_float", "too few outputs for the records");
  for (std::size_t b = 0; b < xs.size(); ++b) {
    const BlockQ6K& x = xs[b];
    float* y = ys.data() + b * QK_K;
    const float d = widen(x.d);
    for (std::size_t i = 0; i < QK_K; ++i) {
      y[i] = (d * static_cast<float>(x.scales[i / 16])) * static_cast<float>(q6k_value(x, i));
    }
  }
}

float dot(std::span<const BlockQ6K> xs, std::span<const BlockQ8K> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float s[8] = {};
  for (std::size_t b = 0; b < nb; ++b) {
    const BlockQ6K& x = xs[b];
    const BlockQ8K& y = ys[b];
    int8_t a[QK_K];
    for (std::size_t i = 0; i < QK_K; ++i) a[i] = static_cast<int8_t>(q6k_value(x, i));
    float u[8] = {};
    for (std::size_t j = 0; j < 16; ++j) {
      const float sc = static_cast<float>(x.scales[j]);
      for (std::size_t e = 0; e < 2; ++e) {
        for (std::size_t t = 0; t < 8; ++t) {
          const std::size_t i = 16 * j + 8 * e + t;
          const int16_t p = static_cast<int16_t>(static_cast<int32_t>(y.qs[i]) * a[i]);
          u[t] = u[t] + static_cast<float>(p) * sc;
        }
      }
    }
    const float dd = widen(x.d) * y.d;
    for (std::size_t t = 0; t < 8; ++t) s[t] = s[t] + u[t] * dd;
  }
  float total = s[0];
  for (std::size_t t = 1; t < 8; ++t) total = total + s[t];
  return total;
}

// ---------------------------------------------------------------------------
// Q8K

void q8k_peak_portable(const float* x, std::size_t n, float& mag, float& value) {
  const Peak peak = magnitude_scan(x, n);
  mag = peak.mag;
  value = peak.value;
}

void q8k_levels_portable(const float* x, float inv, int8_t* qs, int16_t* bsums) {
  for (std::size_t i = 0; i < QK_K; ++i) {
    qs[i] = static_cast<int8_t>(std::clamp(nearest(x[i] * inv), -128, 127));
  }
  for (std::size_t j = 0; j < 16; ++j) {
    int32_t sum = 0;
    for (std::size_t i = 16 * j; i < 16 * j + 16; ++i) sum += qs[i];
    bsums[j] = static_cast<int16_t>(sum);
  }
}

// The two steps of the Q8K quantizer, the AVX2 builds where the processor has
// AVX2 (the same bytes either way).
struct Q8KKernels {
  void (*peak)(const float* x, std::size_t n, float& mag, float& value);
  void (*levels)(const float* x, float inv, int8_t* qs, int16_t* bsums);
};

const Q8KKernels& q8k_kernels() {
  static const Q8KKernels chosen = cpu_features_cell().avx2
                                       ? Q8KKernels{avx2::magnitude_peak, avx2::q8k_levels}
                                       : Q8KKernels{q8k_peak_portable, q8k_levels_portable};
  return chosen;
}

void quantize(std::span<const float> xs, std::span<BlockQ8K> ys) {
  require_values(xs.size(), ys.size(), QK_K, GgmlDType::Q8K, "from_float");
  const Q8KKernels& k = q8k_kernels();
  for (std::size_t b = 0; b < ys.size(); ++b) {
    const float* x = xs.data() + b * QK_K;
    BlockQ8K& y = ys[b];
    Peak peak;
    k.peak(x, QK_K, peak.mag, peak.value);
    if (peak.mag == 0.0f) {
      // bsums keep their bytes: every reader multiplies them by d = 0.
      y.d = 0.0f;
      std::fill(std::begin(y.qs), std::end(y.qs), int8_t{0});
      continue;
    }
    const float inv = -127.0f / peak.value;
    k.levels(x, inv, y.qs, y.bsums);
    y.d = 1.0f / inv;
  }
}

void dequantize(std::span<const BlockQ8K> xs, std::span<float> ys) {
  if (ys.size() / QK_K < xs.size()) broken_length(GgmlDType::Q8K, "to_float", "too few outputs for the records");
  for (std::size_t b = 0; b < xs.size(); ++b) {
    float* y = ys.data() + b * QK_K;
    for (std::size_t i = 0; i < QK_K; ++i) y[i] = xs[b].d * static_cast<float>(xs[b].qs[i]);
  }
}

float dot(std::span<const BlockQ8K> xs, std::span<const BlockQ8K> ys) {
  const std::size_t nb = std::min(xs.size(), ys.size());
  float total = 0.0f;
  for (std::size_t b = 0; b < nb; ++b) {
    int32_t isum = 0;
    for (std::size_t i = 0; i < QK_K; ++i) {
      isum += static_cast<int32_t>(xs[b].qs[i]) * static_cast<int32_t>(ys[b].qs[i]);
    }
    total = total + (static_cast<float>(isum) * xs[b].d) * ys[b].d;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Plain element types: records of one value.

inline float to_f32(float v) { return v; }
inline float to_f32(f16 v) { return v.to_f32(); }
inline float to_f32(bf16 v) { return v.to_f32(); }
template <class T>
inline T from_f32(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return T::from_f32(v);
  }
}

template <class T>
void convert_plain_from(std::span<const float> xs, std::span<T> ys) {
  if (xs.size() != ys.size()) broken_length(GgmlRecordInfo<T>::DTYPE, "from_float", "lengths differ");
  for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = from_f32<T>(xs[i]);
}

template <class T>
void convert_plain_to(std::span<const T> xs, std::span<float> ys) {
  if (xs.size() != ys.size()) broken_length(GgmlRecordInfo<T>::DTYPE, "to_float", "lengths differ");
  for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = to_f32(xs[i]);
}

template <class T>
inline void require_dot_len(std::size_t n, std::size_t a, std::size_t b) {
  if (n > a || n > b) broken_length(GgmlRecordInfo<T>::DTYPE, "vec_dot", "n exceeds a slice");
}

template <class T>
float plain_dot(std::size_t n, std::span<const T> xs, std::span<const T> ys) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s = s + to_f32(xs[i]) * to_f32(ys[i]);
  return s;
}

template <class T>
using Partner = typename GgmlRecordInfo<T>::DotPartner;

// The sequential loop behind the plain types' portable dot product, in the
// primitives' signature.
template <class T>
void plain_dot_run(const T* a, const T* b, float* c, std::size_t n) {
  *c = plain_dot<T>(n, std::span<const T>(a, n), std::span<const T>(b, n));
}

template <class T>
float block_dot_portable(std::span<const T> xs, std::span<const Partner<T>> ys) {
  return dot(xs, ys);
}

template <class T>
struct DotKernels;

// The builds this process runs for T, chosen on the first call.
template <class T>
const DotKernels<T>& dot_kernels();

// Four rows one at a time through the chosen single-row build.
template <class T>
std::array<float, 4> four_dots(std::span<const T> xs0, std::span<const T> xs1,
                               std::span<const T> xs2, std::span<const T> xs3,
                               std::span<const Partner<T>> ys) {
  const BlockDotKernel<T> d = dot_kernels<T>().dot;
  const float r0 = d(xs0, ys);
  const float r1 = d(xs1, ys);
  const float r2 = d(xs2, ys);
  const float r3 = d(xs3, ys);
  return {r0, r1, r2, r3};
}

// One build of each dot product of a type, in the kernels' own signatures so
// that a call goes straight to the kernel. Plain types: the vector primitive
// (the sequential loop where none runs); block formats: the one- and four-row
// products.
template <class T>
struct DotKernels {
  void (*plain)(const T*, const T*, float*, std::size_t);
  BlockDotKernel<T> dot;
  BlockDot4Kernel<T> dot4;
};

template <class T>
DotKernels<T> choose_dot_kernels(const CpuFeatures& f) {
  DotKernels<T> k{nullptr, nullptr, nullptr};
  if constexpr (std::is_same_v<T, float>) {
    k.plain = f.avx2 ? avx2::vec_dot_f32 : plain_dot_run<float>;
  } else if constexpr (std::is_same_v<T, bf16>) {
    k.plain = f.avx2 ? avx2::vec_dot_bf16 : plain_dot_run<bf16>;
  } else if constexpr (std::is_same_v<T, f16>) {
    // The f16 primitive needs F16C too; its portable build gives the same bits.
    k.plain = !f.avx2 ? plain_dot_run<f16> : f.f16c ? avx2::vec_dot_f16 : portable::vec_dot_f16;
  } else {
    k.dot = block_dot_portable<T>;
    k.dot4 = four_dots<T>;
    if constexpr (kHasAvx2BlockDot<T>) {
      if (f.avx2 && f.fma) k.dot = kAvx2BlockDot<T>;
    }
    if constexpr (kHasAvx2BlockDot4<T>) {
      if (f.avx2 && f.fma) k.dot4 = kAvx2BlockDot4<T>;
    }
  }
  return k;
}

template <class T>
const DotKernels<T>& dot_kernels() {
  static const DotKernels<T> chosen = choose_dot_kernels<T>(cpu_features_cell());
  return chosen;
}

}  // namespace

// ---------------------------------------------------------------------------
// The interface, written once for every element type.

template <GgmlRecord T>
void GgmlType<T>::from_float(std::span<const float> xs, std::span<T> ys) {
  if constexpr (kIsPlain<T>) {
    convert_plain_from<T>(xs, ys);
  } else {
    quantize(xs, ys);
  }
}

template <GgmlRecord T>
Result<void> GgmlType<T>::from_float_imatrix(std::span<const float> xs, std::span<T> ys,
                                             std::span<const float> imatrix_weights,
                                             std::size_t n_per_row) {
  if constexpr (requires { quantize_imatrix(xs, ys, imatrix_weights, n_per_row); }) {
    quantize_imatrix(xs, ys, imatrix_weights, n_per_row);
    return {};
  } else {
    return tl::unexpected(Error::msg("`from_float_imatrix` is unimplemented for " +
                                     std::string(to_string(DTYPE))));
  }
}

template <GgmlRecord T>
void GgmlType<T>::to_float(std::span<const T> xs, std::span<float> ys) {
  if constexpr (kIsPlain<T>) {
    convert_plain_to<T>(xs, ys);
  } else {
    dequantize(xs, ys);
  }
}

template <GgmlRecord T>
float GgmlType<T>::vec_dot_unopt(std::size_t n, std::span<const T> xs,
                                 std::span<const DotPartner> ys) {
  if constexpr (kIsPlain<T>) {
    require_dot_len<T>(n, xs.size(), ys.size());
    // f16 takes its vector primitive here already; f32 and bf16 in vec_dot.
    if constexpr (std::is_same_v<T, f16>) {
      float c = 0.0f;
      dot_kernels<T>().plain(xs.data(), ys.data(), &c, n);
      return c;
    }
    return plain_dot<T>(n, xs, ys);
  } else {
    return dot(xs, ys);
  }
}

template <GgmlRecord T>
float GgmlType<T>::vec_dot(std::size_t n, std::span<const T> xs, std::span<const DotPartner> ys) {
  if constexpr (std::is_same_v<T, f16>) {
    return vec_dot_unopt(n, xs, ys);
  } else {
    if constexpr (kIsPlain<T>) {
      require_dot_len<T>(n, xs.size(), ys.size());
      float c = 0.0f;
      dot_kernels<T>().plain(xs.data(), ys.data(), &c, n);
      return c;
    } else {
      return dot_kernels<T>().dot(xs, ys);
    }
  }
}

template <GgmlRecord T>
std::array<float, 2> GgmlType<T>::vec_dot_2(std::size_t n, std::span<const T> xs0,
                                            std::span<const T> xs1,
                                            std::span<const DotPartner> ys) {
  const float r0 = vec_dot(n, xs0, ys);
  const float r1 = vec_dot(n, xs1, ys);
  return {r0, r1};
}

template <GgmlRecord T>
std::array<float, 4> GgmlType<T>::vec_dot_4(std::size_t n, std::span<const T> xs0,
                                            std::span<const T> xs1, std::span<const T> xs2,
                                            std::span<const T> xs3,
                                            std::span<const DotPartner> ys) {
  if constexpr (kIsPlain<T>) {
    const float r0 = vec_dot(n, xs0, ys);
    const float r1 = vec_dot(n, xs1, ys);
    const float r2 = vec_dot(n, xs2, ys);
    const float r3 = vec_dot(n, xs3, ys);
    return {r0, r1, r2, r3};
  } else {
    return dot_kernels<T>().dot4(xs0, xs1, xs2, xs3, ys);
  }
}

template struct GgmlType<float>;
template struct GgmlType<f16>;
template struct GgmlType<bf16>;
template struct GgmlType<BlockQ4_0>;
template struct GgmlType<BlockQ4_1>;
template struct GgmlType<BlockQ5_0>;
template struct GgmlType<BlockQ5_1>;
template struct GgmlType<BlockQ8_0>;
template struct GgmlType<BlockQ8_1>;
template struct GgmlType<BlockQ2K>;
template struct GgmlType<BlockQ3K>;
template struct GgmlType<BlockQ4K>;
template struct GgmlType<BlockQ5K>;
template struct GgmlType<BlockQ6K>;
template struct GgmlType<BlockQ8K>;

}  // namespace tessra_core
