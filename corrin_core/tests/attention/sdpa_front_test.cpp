// The attention entry's routing, conversions and errors, the general path's
// building blocks, and attention with sinks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attention/naive.h"
#include "attention/sdpa.h"
#include "attention/sinks.h"
#include "attention/test_util.h"

namespace {

using corrin_core::attention::AttentionMask;
using corrin_core::attention::FlashParams;
using corrin_core::attention::Sdpa;
using corrin_core::attention::SdpaParams;
using corrin_test::f32_tensor;
using corrin_test::random_values;
using corrin_test::to_f32_values;
using corrin_test::unwrap;
using tessra_core::DType;
using tessra_core::Tensor;

constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor rand_tensor(std::vector<std::size_t> dims, uint32_t seed) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  return f32_tensor(random_values(n, seed), std::move(dims));
}

void expect_near_all(const std::vector<float>& a, const std::vector<float>& b, float tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol) << i;
}

SdpaParams params_for(std::size_t groups, std::size_t d) {
  SdpaParams p;
  p.n_kv_groups = groups;
  p.softmax_scale = 1.0f / std::sqrt(float(d));
  return p;
}

TEST(SdpaEntry, RefusesWrongRanksAndTypes) {
  const Tensor q3 = rand_tensor({1, 4, 8}, 1);
  const Tensor k = rand_tensor({1, 2, 4, 8}, 2);
  auto r = Sdpa{}.run_attention(q3, k, k, AttentionMask::none(), nullptr, params_for(1, 8));
  ASSERT_FALSE(r);

  const Tensor q = rand_tensor({1, 2, 3, 8}, 3);
  const Tensor k64 = unwrap(k.to_dtype(DType::F64));
  r = Sdpa{}.run_attention(unwrap(q.to_dtype(DType::F16)), k64, k64, AttentionMask::none(), nullptr,
                           params_for(1, 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unsupported dtype for CPU flash attn: F64");

  const Tensor k16 = unwrap(k.to_dtype(DType::F16));
  r = Sdpa{}.run_attention(q, k16, k, AttentionMask::none(), nullptr, params_for(1, 8));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Expected CPU storage for v"), std::string::npos)
      << r.error().message();
}

TEST(SdpaEntry, RefusesHeadCountsThatDoNotDivide) {
  const Tensor q = rand_tensor({1, 4, 2, 8}, 1);
  const Tensor k = rand_tensor({1, 3, 5, 8}, 2);
  auto r = Sdpa{}.run_attention(q, k, k, AttentionMask::none(), nullptr, params_for(1, 8));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("must divide"), std::string::npos);
}

TEST(SdpaEntry, EmptyQueryGivesAnEmptyResult) {
  const Tensor q = rand_tensor({1, 2, 0, 8}, 1);
  const Tensor k = rand_tensor({1, 2, 5, 8}, 2);
  const Tensor out = unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::none(), nullptr, params_for(1, 8)));
  EXPECT_EQ(out.dims(), (std::vector<std::size_t>{1, 2, 0, 8}));
}

TEST(SdpaEntry, MaskInHalfPrecisionReadsLikeF32) {
  const Tensor q = rand_tensor({1, 2, 6, 16}, 1);
  const Tensor k = rand_tensor({1, 2, 6, 16}, 2);
  std::vector<float> mv;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) mv.push_back(j <= i ? 0.0f : -kInf);
  const Tensor m32 = f32_tensor(mv, {6, 6});
  const auto p = params_for(1, 16);
  const auto a = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::custom(m32), nullptr, p)));
  for (DType dt : {DType::F16, DType::BF16}) {
    const Tensor m = unwrap(m32.to_dtype(dt));
    const auto b = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::custom(m), nullptr, p)));
    expect_near_all(a, b, 0.0f);
  }
  // An integer mask is refused.
  const Tensor mu = unwrap(m32.to_dtype(DType::I64));
  auto r = Sdpa{}.run_attention(q, k, k, AttentionMask::custom(mu), nullptr, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unsupported CPU attention mask dtype I64");
}

TEST(SdpaEntry, BroadcastMaskViewsReadLikeTheirValues) {
  const Tensor q = rand_tensor({2, 4, 5, 16}, 1);
  const Tensor k = rand_tensor({2, 2, 7, 16}, 2);
  std::vector<float> mv;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 7; ++j) mv.push_back(j <= i + 2 ? 0.0f : -kInf);
  const Tensor m = f32_tensor(mv, {5, 7});
  const Tensor wide = unwrap(m.broadcast_as(tessra_core::Shape{2, 4, 5, 7}));  // zero strides
  const auto p = params_for(2, 16);
  const auto a = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::custom(m), nullptr, p)));
  const auto b = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::custom(wide), nullptr, p)));
  expect_near_all(a, b, 0.0f);
  // Decode reads the broadcast view the same way.
  const Tensor q1 = unwrap(q.narrow(2, 4, 1));
  const Tensor m1 = unwrap(m.narrow(0, 4, 1));
  const Tensor w1 = unwrap(m1.broadcast_as(tessra_core::Shape{2, 4, 1, 7}));
  const auto c = to_f32_values(unwrap(Sdpa{}.run_attention(q1, k, k, AttentionMask::custom(m1), nullptr, p)));
  const auto d = to_f32_values(unwrap(Sdpa{}.run_attention(q1, k, k, AttentionMask::custom(w1), nullptr, p)));
  expect_near_all(c, d, 0.0f);
}

TEST(SdpaEntry, DecodeStepsMatchTheSequenceMajorFrontExactly) {
  // The entry's own road for one query row against the front the prefill
  // takes, bit for bit: query types, cache types, batch, a strided query
  // and cache, and lengths on the calling thread and on the pool.
  struct Case {
    DType q, kv;
    std::size_t batch, len;
    bool strided;
  };
  const Case cases[] = {
      {DType::F32, DType::F16, 1, 1, false},  {DType::F32, DType::F16, 1, 37, false},
      {DType::F32, DType::F16, 2, 150, true}, {DType::F32, DType::F16, 1, 300, false},
      {DType::F16, DType::F16, 1, 37, true},  {DType::F32, DType::F32, 2, 64, false},
      {DType::F32, DType::F32, 1, 300, true},
  };
  const std::size_t H = 12, Hkv = 2, D = 128;
  const auto p = params_for(H / Hkv, D);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tessra_core::to_string(c.q)) + " over " +
                 std::string(tessra_core::to_string(c.kv)) + ", length " + std::to_string(c.len));
    // A strided query is one row of a longer one; a strided cache the front
    // of a longer buffer, as a layer cache hands it out.
    const std::size_t qlen = c.strided ? 3 : 1, cap = c.strided ? c.len + 5 : c.len;
    Tensor q = unwrap(rand_tensor({c.batch, H, qlen, D}, 1).to_dtype(c.q));
    Tensor k = unwrap(rand_tensor({c.batch, Hkv, cap, D}, 2).to_dtype(c.kv));
    Tensor v = unwrap(rand_tensor({c.batch, Hkv, cap, D}, 3).to_dtype(c.kv));
    if (c.strided) {
      q = unwrap(q.narrow(2, 1, 1));
      k = unwrap(k.narrow(2, 0, c.len));
      v = unwrap(v.narrow(2, 0, c.len));
    }
    const Tensor got = unwrap(Sdpa{}.run_attention(q, k, v, AttentionMask::none(), nullptr, p));
    const Tensor want = unwrap(corrin_core::attention::run_flash_attn_cpu_for_dtype(
        unwrap(q.transpose(1, 2)), unwrap(k.transpose(1, 2)), unwrap(v.transpose(1, 2)),
        std::nullopt, p));
    EXPECT_EQ(got.dtype(), c.q);
    EXPECT_EQ(got.dims(), (std::vector<std::size_t>{c.batch, H, 1, D}));
    EXPECT_EQ(to_f32_values(got), to_f32_values(want));
  }
}

TEST(RepeatKv, RepeatsEachHeadInARow) {
  const Tensor x = rand_tensor({1, 2, 3, 8}, 5);
  const Tensor same = unwrap(corrin_core::attention::repeat_kv(x, 1));
  EXPECT_EQ(same.id(), x.id());
  const Tensor r = unwrap(corrin_core::attention::repeat_kv(x, 4));
  EXPECT_EQ(r.dims(), (std::vector<std::size_t>{1, 8, 3, 8}));
  const auto xv = to_f32_values(x), rv = to_f32_values(r);
  for (std::size_t h = 0; h < 8; ++h)
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(rv[h * 24 + i], xv[(h / 4) * 24 + i]);
  EXPECT_FALSE(corrin_core::attention::repeat_kv(x, 0));
}

TEST(NaiveSdpa, ChunkedQueriesEqualOneChunk) {
  // 1025 query rows: chunks of 1024 and 1; a rank-2 mask narrowed per chunk.
  const std::size_t lq = 1025, lkv = 1030, d = 16;
  const Tensor q = rand_tensor({1, 2, lq, d}, 1);
  const Tensor k = rand_tensor({1, 2, lkv, d}, 2);
  std::vector<float> mv(lq * lkv);
  for (std::size_t i = 0; i < lq; ++i)
    for (std::size_t j = 0; j < lkv; ++j) mv[i * lkv + j] = j <= i + 5 ? 0.0f : -kInf;
  const Tensor m = f32_tensor(mv, {lq, lkv});
  const auto p = params_for(1, d);
  const auto chunked = to_f32_values(unwrap(corrin_core::attention::naive_sdpa(q, k, k, m, p)));
  // The flash kernel computes the same rows in one call.
  const auto flash = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::custom(m), nullptr, p)));
  expect_near_all(chunked, flash, 1e-4f);
}

TEST(NaiveSdpa, SoftcapPassesScoresThroughTanh) {
  const Tensor q = rand_tensor({1, 1, 3, 4}, 1);
  const Tensor k = unwrap(rand_tensor({1, 1, 5, 4}, 2) * 40.0);
  SdpaParams p = params_for(1, 4);
  p.softcap = 30.0f;
  const auto naive = to_f32_values(unwrap(corrin_core::attention::naive_sdpa(q, k, k, std::nullopt, p)));
  const auto flash = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::none(), nullptr, p)));
  expect_near_all(naive, flash, 1e-3f);
}

TEST(SoftmaxWithSinks, TheSinkTakesItsShare) {
  const Tensor logits = f32_tensor({0.0f, 0.0f, 1.0f, 1.0f}, {1, 2, 1, 2});
  const Tensor sinks = f32_tensor({-100.0f, 100.0f}, {2});
  const auto p = to_f32_values(unwrap(corrin_core::attention::softmax_with_sinks(logits, sinks, std::nullopt)));
  EXPECT_NEAR(p[0], 0.5f, 1e-6f);  // a sink far below: rows sum to about 1
  EXPECT_NEAR(p[1], 0.5f, 1e-6f);
  EXPECT_LT(p[2], 1e-30f);  // a sink far above: every weight near 0
  auto bad = corrin_core::attention::softmax_with_sinks(logits, f32_tensor({1, 2, 3}, {3}), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "softmax_with_sinks: expected sinks shape [2], got [3]");
  bad = corrin_core::attention::softmax_with_sinks(f32_tensor({1, 2}, {1, 2}), sinks, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "softmax_with_sinks: expected logits to have 4 dims [b, h, q, k], got 2");
}

TEST(SinksAttention, PerSequenceMatchesOneSequenceAtATime) {
  // Two sequences: query lengths 3 and 5 (padded to 5), keys 4 and 6, packed.
  const std::size_t H = 4, Hkv = 2, D = 8, S = 5;
  const Tensor q = rand_tensor({2, H, S, D}, 1);
  const Tensor k = rand_tensor({10, Hkv, D}, 2);
  const Tensor v = rand_tensor({10, Hkv, D}, 3);
  const Tensor sinks = f32_tensor({0.1f, -0.2f, 0.3f, 0.0f}, {H});
  FlashParams fp;
  const auto cpu = tessra_core::DeviceLocation::cpu();
  fp.cumulative_seqlens_q.emplace(cpu, unwrap(Tensor::from_slice<uint32_t>(std::vector<uint32_t>{0, 3, 8}, tessra_core::Shape{3}, tessra_core::Device::cpu())));
  fp.cumulative_seqlens_k.emplace(cpu, unwrap(Tensor::from_slice<uint32_t>(std::vector<uint32_t>{0, 4, 10}, tessra_core::Shape{3}, tessra_core::Device::cpu())));
  SdpaParams p = params_for(H / Hkv, D);
  p.sinks = sinks;
  const Tensor out = unwrap(Sdpa{}.run_attention(q, k, v, AttentionMask::none(), &fp, p));
  EXPECT_EQ(out.dims(), (std::vector<std::size_t>{2, H, S, D}));
  const auto ov = to_f32_values(out);
  // Row 0's positions 3 and 4 are zeros.
  for (std::size_t h = 0; h < H; ++h)
    for (std::size_t t = 3; t < S; ++t)
      for (std::size_t d = 0; d < D; ++d) EXPECT_EQ(ov[((0 * H + h) * S + t) * D + d], 0.0f);
  // Sequence 1 alone, through the whole-batch road.
  const Tensor q1 = unwrap(q.narrow(0, 1, 1));
  const Tensor k1 = unwrap(unwrap(unwrap(k.narrow(0, 4, 6)).transpose(0, 1)).unsqueeze(0));
  const Tensor v1 = unwrap(unwrap(unwrap(v.narrow(0, 4, 6)).transpose(0, 1)).unsqueeze(0));
  const auto one = to_f32_values(unwrap(corrin_core::attention::sinks_attn_cpu(q1, k1, v1, sinks, std::nullopt, p.softmax_scale, H / Hkv)));
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(ov[H * S * D + i], one[i], 1e-6f);
}

TEST(SinksAttention, VeryLowSinksGiveOrdinaryAttention) {
  const Tensor q = rand_tensor({1, 4, 3, 8}, 1);
  const Tensor k = rand_tensor({1, 2, 7, 8}, 2);
  SdpaParams p = params_for(2, 8);
  const auto plain = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::none(), nullptr, p)));
  p.sinks = f32_tensor({-1e4f, -1e4f, -1e4f, -1e4f}, {4});
  const auto with = to_f32_values(unwrap(Sdpa{}.run_attention(q, k, k, AttentionMask::none(), nullptr, p)));
  expect_near_all(plain, with, 1e-5f);
}

}  // namespace
