// Every CPU attention kernel against plain softmax attention computed in f64
// from the same (rounded) inputs, on every routine level of this machine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attention/avx.h"
#include "attention/naive.h"
#include "attention/sdpa.h"
#include "attention/test_util.h"

namespace {

using corrin_core::attention::AttentionMask;
using corrin_core::attention::Sdpa;
using corrin_core::attention::SdpaParams;
using corrin_test::unwrap;
using tessra_core::DType;
using tessra_core::Tensor;
namespace simd = corrin_core::attention::simd;
namespace cpu = corrin_core::attention::cpu;

constexpr float kInf = std::numeric_limits<float>::infinity();

enum class MaskKind { None, Causal, Window, MaskedRows, General, PerBatch4d, NarrowLastDim };

struct Case {
  const char* name;
  std::size_t B, H, Hkv, Lq, Lkv, D;
  DType dt;
  MaskKind mask = MaskKind::None;
  float softcap = 0.0f;
  DType q_dt = DType::F32;  // F32 here with dt != F32 means "q in f32, cache in dt"
  bool q_same = true;
};

struct MaskData {
  std::vector<float> values;
  std::vector<std::size_t> shape;
};

MaskData make_mask(const Case& c) {
  const std::size_t past = c.Lkv >= c.Lq ? c.Lkv - c.Lq : 0;
  auto causal = [&](std::size_t i, std::size_t j) { return j <= i + past ? 0.0f : -kInf; };
  MaskData m;
  switch (c.mask) {
    case MaskKind::None:
      return m;
    case MaskKind::PerBatch4d:
      m.shape = {c.B, 1, c.Lq, c.Lkv};
      for (std::size_t b = 0; b < c.B; ++b)
        for (std::size_t i = 0; i < c.Lq; ++i)
          for (std::size_t j = 0; j < c.Lkv; ++j)  // batch 1 sees a window of 5
            m.values.push_back(b == 0 ? causal(i, j)
                                      : (j + 5 > i + past && j <= i + past ? 0.0f : -kInf));
      return m;
    case MaskKind::NarrowLastDim:
      m.shape = {c.Lq, c.Lkv - 1};
      for (std::size_t i = 0; i < c.Lq; ++i)
        for (std::size_t j = 0; j + 1 < c.Lkv; ++j) m.values.push_back(causal(i, j));
      return m;
    default:
      break;
  }
  m.shape = {c.Lq, c.Lkv};
  const auto noise = corrin_test::random_values(c.Lq * c.Lkv, 99, -3.0f, 1.0f);
  for (std::size_t i = 0; i < c.Lq; ++i)
    for (std::size_t j = 0; j < c.Lkv; ++j) {
      float v = causal(i, j);
      if (c.mask == MaskKind::Window && j + 16 <= i + past) v = -kInf;
      if (c.mask == MaskKind::MaskedRows && (i % 3 == 1 || c.Lq == 1)) v = -kInf;  // whole rows masked
      if (c.mask == MaskKind::General) {
        const float r = noise[i * c.Lkv + j];
        v = r < -2.0f ? -kInf : (r < -1.5f ? -10000.0f : r);
      }
      m.values.push_back(v);
    }
  return m;
}

float mask_at(const MaskData& m, std::size_t b, std::size_t i, std::size_t j) {
  if (m.shape.empty()) return 0.0f;
  auto cl = [](std::size_t x, std::size_t e) { return x < e ? x : e - 1; };
  const std::size_t cols = m.shape.back(), rows = m.shape[m.shape.size() - 2];
  const std::size_t plane = m.shape.size() == 4 ? cl(b, m.shape[0]) : 0;
  return m.values[(plane * rows + cl(i, rows)) * cols + cl(j, cols)];
}

// (B, H, Lq, D) in f64 from head-major q, k, v.
std::vector<double> reference(const Case& c, const std::vector<float>& q,
                              const std::vector<float>& k, const std::vector<float>& v,
                              const MaskData& m, float scale) {
  std::vector<double> out(c.B * c.H * c.Lq * c.D);
  const std::size_t rep = c.H / c.Hkv;
  std::vector<double> s(c.Lkv);
  for (std::size_t b = 0; b < c.B; ++b)
    for (std::size_t h = 0; h < c.H; ++h)
      for (std::size_t i = 0; i < c.Lq; ++i) {
        const std::size_t kh = h / rep;
        const float* qr = &q[((b * c.H + h) * c.Lq + i) * c.D];
        double mx = -INFINITY;
        for (std::size_t j = 0; j < c.Lkv; ++j) {
          const float* kr = &k[((b * c.Hkv + kh) * c.Lkv + j) * c.D];
          double dot = 0;
          for (std::size_t d = 0; d < c.D; ++d) dot += double(qr[d]) * kr[d];
          double x = dot * scale;
          if (c.softcap != 0.0f) x = std::tanh(x / c.softcap) * c.softcap;
          s[j] = x + mask_at(m, b, i, j);
          mx = std::max(mx, s[j]);
        }
        double* o = &out[((b * c.H + h) * c.Lq + i) * c.D];
        double sum = 0;
        for (std::size_t j = 0; j < c.Lkv; ++j) sum += std::isinf(s[j]) ? 0.0 : std::exp(s[j] - mx);
        for (std::size_t d = 0; d < c.D; ++d) {
          double acc = 0;
          for (std::size_t j = 0; j < c.Lkv; ++j) {
            if (std::isinf(s[j])) continue;
            acc += std::exp(s[j] - mx) * v[((b * c.Hkv + kh) * c.Lkv + j) * c.D + d];
          }
          o[d] = c.Lkv == 0 || sum == 0 ? NAN : acc / sum;
        }
      }
  return out;
}

double tolerance(DType dt) {
  if (dt == DType::F16) return 3e-3;
  if (dt == DType::BF16) return 2e-2;
  return 5e-5;
}

class KernelVsReference
    : public ::testing::TestWithParam<std::tuple<Case, const simd::SimdOps*>> {
 protected:
  void TearDown() override { cpu::set_simd_ops_override(nullptr); }
};

TEST_P(KernelVsReference, MatchesPlainAttention) {
  const auto& [c, ops] = GetParam();
  cpu::set_simd_ops_override(ops);
  const auto qv = corrin_test::round_to(c.q_same ? c.dt : DType::F32,
                                        corrin_test::random_values(c.B * c.H * c.Lq * c.D, 11));
  const auto kv = corrin_test::round_to(c.dt, corrin_test::random_values(c.B * c.Hkv * c.Lkv * c.D, 12));
  const auto vv = corrin_test::round_to(c.dt, corrin_test::random_values(c.B * c.Hkv * c.Lkv * c.D, 13));
  // q rounded to the cache type by the entry when the types differ.
  const auto q_seen = corrin_test::round_to(c.dt, qv);
  const MaskData m = make_mask(c);
  const float scale = 1.0f / std::sqrt(float(c.D));

  Tensor q = corrin_test::f32_tensor(qv, {c.B, c.H, c.Lq, c.D});
  if (c.q_same) q = unwrap(q.to_dtype(c.dt));
  const Tensor k = unwrap(corrin_test::f32_tensor(kv, {c.B, c.Hkv, c.Lkv, c.D}).to_dtype(c.dt));
  const Tensor v = unwrap(corrin_test::f32_tensor(vv, {c.B, c.Hkv, c.Lkv, c.D}).to_dtype(c.dt));
  AttentionMask mask = AttentionMask::none();
  if (!m.shape.empty()) mask = AttentionMask::custom(corrin_test::f32_tensor(m.values, m.shape));
  SdpaParams params;
  params.n_kv_groups = c.H / c.Hkv;
  params.softmax_scale = scale;
  if (c.softcap != 0.0f) params.softcap = c.softcap;

  const Tensor out = unwrap(Sdpa{}.run_attention(q, k, v, mask, nullptr, params));
  EXPECT_EQ(out.dims(), (std::vector<std::size_t>{c.B, c.H, c.Lq, c.D}));
  EXPECT_EQ(out.dtype(), q.dtype());
  const auto got = corrin_test::to_f32_values(out);
  const auto want = reference(c, q_seen, kv, vv, m, scale);
  ASSERT_EQ(got.size(), want.size());
  const double tol = tolerance(c.dt);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size() && bad < 5; ++i) {
    if (std::isnan(want[i])) {
      if (!std::isnan(got[i])) ++bad, ADD_FAILURE() << "element " << i << " should be NaN";
    } else if (!(std::abs(got[i] - want[i]) <= tol)) {
      ++bad;
      ADD_FAILURE() << "element " << i << ": got " << got[i] << ", want " << want[i];
    }
  }

  // The general-operations path agrees too (no sinks, same mask).
  if (c.dt == DType::F32 && c.q_same && c.mask != MaskKind::MaskedRows &&
      c.mask != MaskKind::NarrowLastDim) {
    std::optional<Tensor> mt;
    if (const Tensor* t = mask.tensor()) mt = *t;
    const Tensor naive = unwrap(Sdpa{}.run_attention_noflash(q, k, v, mt, params, false));
    const auto nv = corrin_test::to_f32_values(naive);
    for (std::size_t i = 0; i < nv.size(); ++i) {
      if (!std::isnan(want[i])) {
        ASSERT_NEAR(nv[i], want[i], 1e-4) << i;
      }
    }
  }
}

const DType F16 = DType::F16, F32 = DType::F32, BF16 = DType::BF16;

const Case kCases[] = {
    // Decode, the default model's heads: split path, one and several splits.
    {"decode_f16_L1", 1, 12, 2, 1, 1, 128, F16},
    {"decode_f16_L200", 1, 12, 2, 1, 200, 128, F16},
    {"decode_f16_L257", 1, 12, 2, 1, 257, 128, F16},
    {"decode_f16_L1000", 1, 12, 2, 1, 1000, 128, F16},
    {"decode_f16_L4099", 1, 12, 2, 1, 4099, 128, F16},
    {"decode_f32_L1000", 1, 12, 2, 1, 1000, 128, F32},
    {"decode_f32_L33_D72", 1, 12, 2, 1, 33, 72, F32},
    {"decode_f16_D80_b3", 3, 8, 4, 1, 77, 80, F16},
    // Other groupings of query heads onto key-value heads.
    {"decode_f16_g8_L700", 1, 16, 2, 1, 700, 128, F16},
    {"decode_f32_g7_L300_D40", 1, 7, 1, 1, 300, 40, F32},
    {"decode_f16_g1_L130_D72", 2, 3, 3, 1, 130, 72, F16},
    {"decode_f16_g5_L513_D256", 1, 10, 2, 1, 513, 256, F16},
    {"decode_f32_g3_L64_D16", 1, 9, 3, 1, 64, 16, F32},
    {"decode_bf16_L300", 1, 12, 2, 1, 300, 128, BF16},
    {"decode_f16_window_mask", 1, 12, 2, 1, 300, 128, F16, MaskKind::Window},
    {"decode_f32_masked_row", 1, 12, 2, 1, 40, 64, F32, MaskKind::MaskedRows},
    {"decode_f16_softcap", 2, 4, 2, 1, 70, 64, F16, MaskKind::None, 30.0f},
    {"decode_qf32_cache_f16", 1, 12, 2, 1, 500, 128, F16, MaskKind::None, 0.0f, F32, false},
    // Prefill.
    {"prefill_f16_causal_13", 1, 12, 2, 13, 13, 128, F16, MaskKind::Causal},
    {"prefill_f32_causal_13", 1, 12, 2, 13, 13, 128, F32, MaskKind::Causal},
    {"prefill_f16_causal_past", 1, 12, 2, 10, 310, 128, F16, MaskKind::Causal},
    {"prefill_f16_causal_300", 1, 12, 2, 300, 300, 128, F16, MaskKind::Causal},
    {"prefill_f32_window", 1, 4, 2, 37, 160, 64, F32, MaskKind::Window},
    {"prefill_f16_window", 1, 4, 2, 37, 160, 64, F16, MaskKind::Window},
    {"prefill_f16_no_mask_129", 2, 4, 1, 20, 129, 64, F16},
    {"prefill_f32_no_mask", 2, 4, 4, 9, 21, 32, F32},
    {"prefill_f16_masked_rows", 1, 12, 2, 17, 17, 128, F16, MaskKind::MaskedRows},
    {"prefill_f32_masked_rows", 1, 4, 2, 17, 17, 64, F32, MaskKind::MaskedRows},
    {"prefill_f16_general_mask", 1, 4, 2, 19, 150, 64, F16, MaskKind::General},
    {"prefill_f32_general_mask", 1, 4, 2, 19, 150, 64, F32, MaskKind::General},
    {"prefill_f16_per_batch_mask", 2, 4, 2, 12, 40, 64, F16, MaskKind::PerBatch4d},
    {"prefill_f32_narrow_mask", 1, 4, 2, 12, 40, 64, F32, MaskKind::NarrowLastDim},
    {"prefill_f16_softcap", 1, 4, 2, 11, 11, 64, F16, MaskKind::Causal, 30.0f},
    {"prefill_f16_D72", 1, 4, 2, 14, 140, 72, F16, MaskKind::Causal},
    {"prefill_f16_D256", 1, 2, 1, 9, 30, 256, F16, MaskKind::Causal},
    {"prefill_bf16_causal", 1, 4, 2, 20, 20, 64, BF16, MaskKind::Causal},
    {"prefill_bf16_D300", 1, 2, 2, 3, 5, 300, BF16},
    {"prefill_qf32_cache_f16", 1, 4, 2, 8, 8, 64, F16, MaskKind::Causal, 0.0f, F32, false},
};

std::vector<const simd::SimdOps*> tables() {
  std::vector<const simd::SimdOps*> v{&simd::portable::table()};
  if (cpu::cpu_has_avx2_level()) v.push_back(&simd::avx2::table());
  if (cpu::cpu_has_avx512_level()) v.push_back(&simd::avx512::table());
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelVsReference,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(tables())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param)->name;
                         });

}  // namespace
