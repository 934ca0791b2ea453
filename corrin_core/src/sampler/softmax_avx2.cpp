// AVX2/FMA row kernels of the sampler. exp is the Cephes single-precision
// polynomial after range reduction by ln 2 (about 1 ulp).
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "sampler/softmax.h"

namespace corrin_core::sampler::avx2 {

namespace {

inline __m256 exp256(__m256 x) {
  const __m256 lo = _mm256_set1_ps(-87.33654f);
  const __m256 hi = _mm256_set1_ps(88.3762626647949f);
  const __m256 too_small = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);  // includes -inf: exactly 0
  const __m256 is_nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 xc = _mm256_max_ps(_mm256_min_ps(x, hi), lo);

  __m256 fx = _mm256_fmadd_ps(xc, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
  fx = _mm256_floor_ps(fx);
  __m256 r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), xc);
  r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), r);

  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  __m256 y = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));

  const __m256i n = _mm256_cvttps_epi32(fx);
  const __m256 pow2n =
      _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
  y = _mm256_mul_ps(y, pow2n);
  y = _mm256_andnot_ps(too_small, y);
  return _mm256_blendv_ps(y, x, is_nan);
}

float hmax(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float m = lanes[0];
  for (float x : lanes) m = x > m ? x : m;
  return m;
}

float max(std::span<const float> row) {
  const float* d = row.data();
  const std::size_t n = row.size();
  // _mm256_max_ps(x, acc) returns acc when x is NaN: NaN entries are skipped.
  __m256 acc = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_loadu_ps(d + i), acc);
  float m = hmax(acc);
  for (; i < n; ++i) m = d[i] > m ? d[i] : m;
  return m;
}

void scale(std::span<float> row, float s) {
  float* d = row.data();
  const std::size_t n = row.size();
  const __m256 vs = _mm256_set1_ps(s);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_loadu_ps(d + i), vs));
  for (; i < n; ++i) d[i] *= s;
}

float exp_shifted_sum(std::span<float> row, float m) {
  const __m256 vmax = _mm256_set1_ps(m);
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  const std::size_t n = row.size();
  float* d = row.data();
  for (; i + 16 <= n; i += 16) {
    const __m256 a = exp256(_mm256_sub_ps(_mm256_loadu_ps(d + i), vmax));
    const __m256 b = exp256(_mm256_sub_ps(_mm256_loadu_ps(d + i + 8), vmax));
    _mm256_storeu_ps(d + i, a);
    _mm256_storeu_ps(d + i + 8, b);
    acc0 = _mm256_add_ps(acc0, a);
    acc1 = _mm256_add_ps(acc1, b);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
  float sum = 0.0f;
  for (float v : lanes) sum += v;
  for (; i < n; ++i) {
    d[i] = std::exp(d[i] - m);
    sum += d[i];
  }
  return sum;
}

void divide(std::span<float> row, float by) {
  float* d = row.data();
  const std::size_t n = row.size();
  const __m256 vb = _mm256_set1_ps(by);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_div_ps(_mm256_loadu_ps(d + i), vb));
  for (; i < n; ++i) d[i] /= by;
}

std::size_t next_above(std::span<const float> row, std::size_t from, float floor) {
  const float* d = row.data();
  const std::size_t n = row.size();
  const __m256 vf = _mm256_set1_ps(floor);
  std::size_t i = from;
  for (; i + 32 <= n; i += 32) {
    const __m256 a = _mm256_cmp_ps(_mm256_loadu_ps(d + i), vf, _CMP_GT_OQ);
    const __m256 b = _mm256_cmp_ps(_mm256_loadu_ps(d + i + 8), vf, _CMP_GT_OQ);
    const __m256 c = _mm256_cmp_ps(_mm256_loadu_ps(d + i + 16), vf, _CMP_GT_OQ);
    const __m256 e = _mm256_cmp_ps(_mm256_loadu_ps(d + i + 24), vf, _CMP_GT_OQ);
    const __m256 any = _mm256_or_ps(_mm256_or_ps(a, b), _mm256_or_ps(c, e));
    if (_mm256_movemask_ps(any) != 0) break;
  }
  for (; i < n; ++i)
    if (d[i] > floor) return i;
  return n;
}

}  // namespace

const RowKernels kKernels = {max, scale, exp_shifted_sum, divide, next_above};

}  // namespace corrin_core::sampler::avx2
