#include "attention/simd/simd_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attention/avx.h"
#include "attention/test_util.h"

namespace {

using corrin_core::attention::simd::f16;
using corrin_core::attention::simd::RowOffset;
using corrin_core::attention::simd::SimdOps;
namespace simd = corrin_core::attention::simd;
namespace cpu = corrin_core::attention::cpu;

std::vector<const SimdOps*> levels() {
  std::vector<const SimdOps*> v{&simd::portable::table()};
  if (cpu::cpu_has_avx2_level()) v.push_back(&simd::avx2::table());
  if (cpu::cpu_has_avx512_level()) v.push_back(&simd::avx512::table());
  return v;
}

std::vector<f16> to_f16(const std::vector<float>& v) {
  std::vector<f16> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = f16::from_f32(v[i]);
  return out;
}

class SimdLevel : public ::testing::TestWithParam<const SimdOps*> {};

// Lengths around the 8- and 16-lane vector widths, empty included.
const std::size_t kLengths[] = {0, 1, 7, 8, 15, 16, 17, 33, 128, 130};

TEST_P(SimdLevel, StreamingRoutinesMatchThePlainLoops) {
  const SimdOps& ops = *GetParam();
  for (std::size_t n : kLengths) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const auto a = corrin_test::random_values(n, 1);
    const auto b = corrin_test::random_values(n, 2);
    const auto c = corrin_test::random_values(n, 3);
    const auto d = corrin_test::random_values(n, 4);
    const auto e = corrin_test::random_values(n, 5);
    const auto ah = to_f16(a), bh = to_f16(b), ch = to_f16(c), dh = to_f16(d), eh = to_f16(e);
    double ref_ab = 0, ref_ac = 0, ref_h = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ref_ab += double(a[i]) * b[i];
      ref_ac += double(a[i]) * c[i];
      ref_h += double(ah[i].to_f32()) * bh[i].to_f32();
    }
    const float tol = 1e-5f * float(n + 1);
    EXPECT_NEAR(ops.dot_f32(a.data(), b.data(), n), ref_ab, tol);
    EXPECT_NEAR(ops.dot_f16(ah.data(), bh.data(), n), ref_h, tol);
    float out[4];
    ops.dot4_f32(a.data(), b.data(), c.data(), d.data(), e.data(), n, out);
    EXPECT_NEAR(out[0], ref_ab, tol);
    EXPECT_NEAR(out[1], ref_ac, tol);
    ops.dot4_f16(ah.data(), bh.data(), bh.data(), bh.data(), bh.data(), n, out);
    EXPECT_EQ(out[0], out[3]);  // the same row four times: four equal values
    EXPECT_NEAR(out[0], ref_h, tol);

    std::vector<float> acc(a), acc_h(a);
    ops.mad_f32(acc.data(), b.data(), 0.5f, n);
    ops.mad_f16(acc_h.data(), bh.data(), 0.5f, n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(acc[i], a[i] + 0.5f * b[i], 1e-6f);
      EXPECT_NEAR(acc_h[i], a[i] + 0.5f * bh[i].to_f32(), 1e-6f);
    }
    float mx = -std::numeric_limits<float>::infinity();
    for (float x : a) mx = std::max(mx, x);
    EXPECT_EQ(ops.max_f32(a.data(), n), mx);

    std::vector<float> sc(a);
    ops.scale_f32(sc.data(), 3.0f, n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(sc[i], a[i] * 3.0f);
    std::vector<float> wide(n, 7.0f);
    ops.expand_f16(wide.data(), ah.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(wide[i], ah[i].to_f32());

    std::vector<float> ex(a);
    const float sum = ops.softmax_row(ex.data(), mx, n);
    double ref_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(ex[i], std::exp(a[i] - mx), 1e-6f);
      ref_sum += ex[i];
    }
    EXPECT_NEAR(sum, ref_sum, 1e-5f * float(n + 1));
  }
}

TEST_P(SimdLevel, SoftmaxRowEdgeValues) {
  const SimdOps& ops = *GetParam();
  const float ninf = -std::numeric_limits<float>::infinity();
  std::vector<float> x(20, 0.25f);
  x[3] = 2.0f;
  x[17] = ninf;
  const float s = ops.softmax_row(x.data(), 2.0f, x.size());
  EXPECT_EQ(x[3], 1.0f);  // the maximum itself becomes exactly 1
  EXPECT_NEAR(x[17], 1.6458e-38f, 1e-41f);
  EXPECT_GT(x[17], 0.0f);  // -inf weighs about 1.6458e-38, never 0
  EXPECT_GT(s, 1.0f);
  // A row whose maximum is -inf turns into NaN.
  std::vector<float> all(9, ninf);
  EXPECT_TRUE(std::isnan(ops.softmax_row(all.data(), ninf, all.size())));
}

TEST_P(SimdLevel, TileRoutinesMatchTheirDefinitions) {
  const SimdOps& ops = *GetParam();
  if (ops.score_block == nullptr) GTEST_SKIP() << ops.name << " has no tile routines";
  const std::size_t d = 32, n = 5, np = 16, rows = 3;
  // Keys in rows of 48 elements (a strided view), starting at key 2.
  const auto kv = corrin_test::random_values(48 * 10, 7);
  const auto kh = to_f16(kv);
  std::vector<float> kt(d * np, 9.0f);
  ops.expand_transpose_f16(kh.data(), RowOffset{4, 48}, 2, n, d, kt.data(), np);
  for (std::size_t t = 0; t < d; ++t)
    for (std::size_t c = 0; c < np; ++c)
      EXPECT_EQ(kt[t * np + c], c < n ? kh[4 + (2 + c) * 48 + t].to_f32() : 0.0f);

  const auto q = corrin_test::random_values(rows * d, 8);
  std::vector<float> s(8 * 128, -5.0f);
  ops.score_block(q.data(), rows, d, kt.data(), np, 0.5f, n, s.data(), 128);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t c = 0; c < np; ++c) {
      double ref = 0;
      for (std::size_t t = 0; t < d; ++t) ref += double(q[i * d + t]) * kt[t * np + c];
      EXPECT_NEAR(s[i * 128 + c], 0.5 * ref, 1e-5);
    }
  EXPECT_EQ(s[3 * 128], -5.0f);  // row 3 not written
  ops.score_block(q.data(), rows, 0, kt.data(), np, 0.5f, n, s.data(), 128);
  EXPECT_EQ(s[0], 0.0f);

  // pv tile: 3 rows, keys 1..4, value rows at offset 4 + j * 48.
  std::vector<float> p(4 * 128, 0.0f);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t j = 0; j < 3; ++j) p[r * 128 + j] = 0.1f * float(r + j + 1);
  std::vector<float> acc(4 * 40, 1.0f);
  ops.pv_tile_f16(acc.data(), 40, 3, d, kh.data(), RowOffset{4, 48}, 1, 4, p.data(), 128);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 40; ++c) {
      float ref = 1.0f;
      if (r < 3 && c < d)
        for (std::size_t j = 1; j < 4; ++j) ref += p[r * 128 + (j - 1)] * kh[4 + j * 48 + c].to_f32();
      EXPECT_NEAR(acc[r * 40 + c], ref, 1e-5f) << r << "," << c;
    }
  std::vector<float> before(acc);
  ops.pv_tile_f16(acc.data(), 40, 3, d, kh.data(), RowOffset{4, 48}, 2, 2, p.data(), 128);
  EXPECT_EQ(acc, before);
}

// Rounding to f16 agrees bit for bit with the scalar rounding (to nearest,
// ties to even), over lengths around the vector widths and values that
// overflow, underflow to subnormals, tie, or are not numbers.
TEST_P(SimdLevel, ScaledNarrowingRoundsLikeTheScalarConversion) {
  const SimdOps& ops = *GetParam();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> special{1.0f + 1.0f / 2048.0f, 1.0f + 3.0f / 2048.0f, 70000.0f, -70000.0f,
                             1e-6f, -3e-8f, 0.0f, -0.0f, inf, -inf,
                             std::numeric_limits<float>::quiet_NaN(), 65504.0f, 65520.0f};
  for (std::size_t n : kLengths) {
    auto src = corrin_test::random_values(n, 9);
    for (std::size_t i = 0; i < n; ++i) src[i] = i < special.size() ? special[i] : src[i] * 3.0f;
    for (float s : {1.0f, 0.37f}) {
      std::vector<f16> got(n + 1, f16::from_f32(5.0f));
      ops.scale_narrow_f16(got.data(), src.data(), s, n);
      for (std::size_t i = 0; i < n; ++i) {
        const f16 want = f16::from_f32(src[i] * s);
        if (std::isnan(src[i])) {
          EXPECT_TRUE(std::isnan(got[i].to_f32())) << i;
        } else {
          EXPECT_EQ(got[i].bits, want.bits) << "n = " << n << ", i = " << i << ", x = " << src[i];
        }
      }
      EXPECT_EQ(got[n].bits, f16::from_f32(5.0f).bits);  // nothing past n
    }
  }
}

// The decode group routines over every group size, head sizes with and
// without a partial vector, key counts around the 16-key reduction, and
// strided key and value rows; f16 and f32 rows alike.
TEST_P(SimdLevel, DecodeGroupRoutinesMatchTheirDefinitions) {
  const SimdOps& ops = *GetParam();
  if (ops.score_rows_f16 == nullptr) GTEST_SKIP() << ops.name << " has no decode group routines";
  const std::size_t stride = 300, base = 5, keys = 140;
  const auto kv = corrin_test::random_values(base + stride * keys, 21);
  const auto kh = to_f16(kv);
  std::vector<float> kw(kh.size());  // the f16 values widened: one reference for both types
  for (std::size_t i = 0; i < kh.size(); ++i) kw[i] = kh[i].to_f32();
  const RowOffset row{base, stride};
  for (std::size_t d : {1u, 16u, 40u, 128u, 256u})
    for (std::size_t rows = 1; rows <= 8; ++rows)
      for (std::size_t n : {1u, 5u, 16u, 17u, 128u}) {
        SCOPED_TRACE("d = " + std::to_string(d) + ", rows = " + std::to_string(rows) +
                     ", n = " + std::to_string(n));
        const std::size_t ldq = (d + 15) / 16 * 16, j0 = 3;
        auto q = corrin_test::random_values(rows * ldq, 22);
        for (std::size_t i = 0; i < rows; ++i)
          for (std::size_t t = d; t < ldq; ++t) q[i * ldq + t] = 0.0f;
        std::vector<float> s16(9 * 128, -7.0f), s32(9 * 128, -7.0f);
        ops.score_rows_f16(q.data(), ldq, rows, d, kh.data(), row, j0, n, 0.25f, s16.data(), 128, {});
        ops.score_rows_f32(q.data(), ldq, rows, d, kw.data(), row, j0, n, 0.25f, s32.data(), 128, {});
        for (std::size_t i = 0; i < 9; ++i)
          for (std::size_t c = 0; c < 128; ++c) {
            if (i >= rows || c >= n) {
              ASSERT_EQ(s16[i * 128 + c], -7.0f) << i << "," << c;  // nothing else written
              ASSERT_EQ(s32[i * 128 + c], -7.0f) << i << "," << c;
              continue;
            }
            double ref = 0;
            for (std::size_t t = 0; t < d; ++t) ref += double(q[i * ldq + t]) * kw[base + (j0 + c) * stride + t];
            ASSERT_NEAR(s16[i * 128 + c], 0.25 * ref, 1e-5 * double(d)) << i << "," << c;
            ASSERT_NEAR(s32[i * 128 + c], 0.25 * ref, 1e-5 * double(d)) << i << "," << c;
          }

        const std::size_t lda = d + 2;
        std::vector<float> p(8 * 128);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = 0.01f * float(i % 97);
        std::vector<float> a16(9 * lda, 0.5f);
        std::vector<float> a32(a16);
        ops.pv_rows_f16(a16.data(), lda, rows, d, kh.data(), row, j0, j0 + n, p.data(), 128, {});
        ops.pv_rows_f32(a32.data(), lda, rows, d, kw.data(), row, j0, j0 + n, p.data(), 128, {});
        for (std::size_t r = 0; r < 9; ++r)
          for (std::size_t c = 0; c < lda; ++c) {
            double ref = 0.5;
            if (r < rows && c < d)
              for (std::size_t j = j0; j < j0 + n; ++j) ref += double(p[r * 128 + (j - j0)]) * kw[base + j * stride + c];
            ASSERT_NEAR(a16[r * lda + c], ref, 1e-4) << r << "," << c;
            ASSERT_NEAR(a32[r * lda + c], ref, 1e-4) << r << "," << c;
          }
      }
  // No keys: nothing changes.
  std::vector<float> acc(4 * 18, 1.5f);
  const std::vector<float> before(acc), p(4 * 128, 1.0f);
  ops.pv_rows_f16(acc.data(), 18, 4, 16, kh.data(), row, 7, 7, p.data(), 128, {});
  EXPECT_EQ(acc, before);
}

// The fused decode routine against softmax attention in f64: every group
// size, head sizes from one vector to sixteen, key counts around the four-key
// steps and the 64-key blocks, strided rows, the keys taken in two calls (the
// second continuing the first's state); f16 and f32 rows alike.
TEST_P(SimdLevel, FusedDecodeRoutineContinuesTheOnlineSoftmax) {
  const SimdOps& ops = *GetParam();
  if (ops.decode_rows_f16 == nullptr) GTEST_SKIP() << ops.name << " has no fused decode routine";
  const std::size_t stride = 300, base = 5, keys = 140, j0 = 3;
  const auto kvals = corrin_test::random_values(base + stride * keys, 31, -2.0f, 2.0f);
  const auto vvals = corrin_test::random_values(base + stride * keys, 32);
  const auto kh = to_f16(kvals), vh = to_f16(vvals);
  std::vector<float> kw(kh.size()), vw(vh.size());
  for (std::size_t i = 0; i < kh.size(); ++i) {
    kw[i] = kh[i].to_f32();
    vw[i] = vh[i].to_f32();
  }
  const RowOffset row{base, stride};
  const float scale = 0.3f, ninf = -std::numeric_limits<float>::infinity();
  for (std::size_t d : {16u, 80u, 128u, 256u})
    for (std::size_t rows = 1; rows <= 8; ++rows)
      for (std::size_t n : {1u, 3u, 5u, 64u, 65u, 130u}) {
        SCOPED_TRACE("d = " + std::to_string(d) + ", rows = " + std::to_string(rows) +
                     ", n = " + std::to_string(n));
        const auto q = corrin_test::random_values(rows * d, 33);
        const std::size_t lda = d + 2, split = n / 2;
        for (bool half : {true, false}) {
          std::vector<float> acc(9 * lda, 0.0f), m(8, ninf), l(8, 0.0f);
          if (half) {
            ops.decode_rows_f16(q.data(), d, rows, d, kh.data(), row, vh.data(), row, j0,
                                j0 + split, scale, acc.data(), lda, m.data(), l.data());
            ops.decode_rows_f16(q.data(), d, rows, d, kh.data(), row, vh.data(), row,
                                j0 + split, j0 + n, scale, acc.data(), lda, m.data(), l.data());
          } else {
            ops.decode_rows_f32(q.data(), d, rows, d, kw.data(), row, vw.data(), row, j0, j0 + n,
                                scale, acc.data(), lda, m.data(), l.data());
          }
          for (std::size_t r = 0; r < rows; ++r) {
            std::vector<double> sc(n);
            double mx = -INFINITY;
            for (std::size_t j = 0; j < n; ++j) {
              double dot = 0;
              for (std::size_t t = 0; t < d; ++t) dot += double(q[r * d + t]) * kw[row(j0 + j) + t];
              sc[j] = scale * dot;
              mx = std::max(mx, sc[j]);
            }
            double sum = 0;
            for (std::size_t j = 0; j < n; ++j) sum += std::exp(sc[j] - mx);
            ASSERT_NEAR(m[r], mx, 1e-5 * (1 + std::abs(mx))) << r;
            ASSERT_NEAR(l[r], sum, 1e-4 * sum) << r;
            for (std::size_t c = 0; c < d; ++c) {
              double o = 0;
              for (std::size_t j = 0; j < n; ++j) o += std::exp(sc[j] - mx) * vw[row(j0 + j) + c];
              ASSERT_NEAR(acc[r * lda + c] / l[r], o / sum, 1e-4) << r << "," << c;
            }
          }
          for (std::size_t r = rows; r < 9; ++r)  // other rows untouched
            for (std::size_t c = 0; c < lda; ++c) ASSERT_EQ(acc[r * lda + c], 0.0f) << r << "," << c;
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdLevel, ::testing::ValuesIn(levels()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(FastExp, KnownValuesAndClamp) {
  EXPECT_EQ(simd::fast_exp(0.0f), 1.0f);
  EXPECT_NEAR(simd::fast_exp(-0.5f), 0.60653067f, 2e-7f);
  EXPECT_NEAR(simd::fast_exp(1.0f), 2.7182817f, 1e-6f);
  EXPECT_EQ(simd::fast_exp(100.0f), simd::fast_exp(87.0f));
  EXPECT_NEAR(simd::fast_exp(87.0f), 6.076e37f, 1e34f);
  EXPECT_EQ(simd::fast_exp(-std::numeric_limits<float>::infinity()), simd::fast_exp(-87.0f));
  EXPECT_GT(simd::fast_exp(-1000.0f), 0.0f);
  for (float x = -20.0f; x < 20.0f; x += 0.37f)
    EXPECT_NEAR(simd::fast_exp(x) / std::exp(x), 1.0f, 1e-6f) << x;
}

TEST(Gates, OnlyExactlyOneForcesAvx2) {
  EXPECT_TRUE(cpu::force_avx2_value("1"));
  for (const char* v : {"true", "01", "1 ", "", "0"}) EXPECT_FALSE(cpu::force_avx2_value(v)) << v;
  EXPECT_FALSE(cpu::force_avx2_value(nullptr));
  // AVX-512 is never chosen while forcing.
  if (cpu::force_avx2()) {
    EXPECT_FALSE(cpu::avx512());
  }
}

TEST(Gates, TheActiveTableFollowsTheGates) {
  const SimdOps& ops = cpu::simd_ops();
  const char* want = cpu::avx512() ? "avx512" : cpu::avx2_f16c() ? "avx2" : "portable";
  EXPECT_STREQ(ops.name, want);
  const SimdOps* prev = cpu::set_simd_ops_override(&simd::portable::table());
  EXPECT_STREQ(cpu::simd_ops().name, "portable");
  cpu::set_simd_ops_override(prev);
  EXPECT_EQ(&cpu::simd_ops(), &ops);
}

}  // namespace
