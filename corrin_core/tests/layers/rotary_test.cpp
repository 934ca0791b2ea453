#include "layers/rotary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "attention/test_util.h"
#include "layers/rotary_kernel.h"
#include "tessra_nn/ops.h"

namespace {

using corrin_core::layers::RotaryEmbedding;
using corrin_test::f32_tensor;
using corrin_test::random_values;
using corrin_test::to_f32_values;
using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Tensor;
namespace layers = corrin_core::layers;

Tensor u32_tensor(std::vector<uint32_t> v) {
  const std::size_t n = v.size();
  return unwrap(Tensor::from_slice<uint32_t>(std::span<const uint32_t>(v), tessra_core::Shape{n},
                                             Device::cpu()));
}

TEST(RotaryEmbedding, TablesHoldCosAndSinOfPositionTimesFrequency) {
  const auto rope = unwrap(RotaryEmbedding::create(10000.0f, 4, 3, Device::cpu(), true, DType::F32));
  EXPECT_EQ(rope->cos().dims(), (std::vector<std::size_t>{3, 2}));
  const auto c = to_f32_values(rope->cos()), s = to_f32_values(rope->sin());
  const float want_c[] = {1, 1, std::cos(1.0f), std::cos(0.01f), std::cos(2.0f), std::cos(0.02f)};
  const float want_s[] = {0, 0, std::sin(1.0f), std::sin(0.01f), std::sin(2.0f), std::sin(0.02f)};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(c[i], want_c[i], 1e-6f) << i;
    EXPECT_NEAR(s[i], want_s[i], 1e-6f) << i;
  }
  // An odd rotary dimension: three pairs, exponents 0, 0.4 and 0.8.
  const auto odd = unwrap(RotaryEmbedding::create(10000.0f, 5, 2, Device::cpu(), false, DType::F16));
  EXPECT_EQ(odd->sin().dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(odd->sin().dtype(), DType::F16);
  const auto os = to_f32_values(odd->sin());
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(os[3 + i], std::sin(1.0f / std::pow(10000.0f, 0.4f * float(i))), 1e-3f);
}

// Direct formula: pair (ia, ib) of row `row` rotated by column i of the tables.
std::vector<float> rotate_direct(const std::vector<float>& x, std::size_t vectors, std::size_t d,
                                 const std::vector<float>& cos, const std::vector<float>& sin,
                                 std::size_t n, bool half, const std::vector<std::size_t>& rows) {
  std::vector<float> out(x);
  for (std::size_t v = 0; v < vectors; ++v)
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t ia = half ? i : 2 * i, ib = half ? i + n : 2 * i + 1;
      const float a = x[v * d + ia], b = x[v * d + ib];
      const float c = cos[rows[v] * n + i], s = sin[rows[v] * n + i];
      out[v * d + ia] = a * c - b * s;
      out[v * d + ib] = a * s + b * c;
    }
  return out;
}

TEST(ApplyRotary, PairingAndPositionsMatchTheDirectFormula) {
  // Two sequences at offsets 10 and 0, two new tokens each, 3 heads of 8
  // elements, tables of 2 pairs (elements 4..7 pass unchanged).
  const std::size_t B = 2, H = 3, S = 2, D = 8, n = 2, rows = 16;
  const auto cos = random_values(rows * n, 1), sin = random_values(rows * n, 2);
  const Tensor tc = f32_tensor(cos, {rows, n}), ts = f32_tensor(sin, {rows, n});
  const auto xv = random_values(B * H * S * D, 3);
  const Tensor x = f32_tensor(xv, {B, H, S, D});
  const Tensor pos = u32_tensor({10, 11, 0, 1});
  std::vector<std::size_t> vec_rows;
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t t = 0; t < S; ++t) vec_rows.push_back(b == 0 ? 10 + t : t);
  for (bool half : {true, false}) {
    SCOPED_TRACE(half ? "half split" : "interleaved");
    const Tensor r = unwrap(layers::apply_rotary_q(x, tc, ts, pos, half));
    EXPECT_TRUE(r.is_contiguous());
    const auto got = to_f32_values(r);
    const auto want = rotate_direct(xv, B * H * S, D, cos, sin, n, half, vec_rows);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
    for (std::size_t v = 0; v < B * H * S; ++v)
      for (std::size_t e = 2 * n; e < D; ++e) EXPECT_EQ(got[v * D + e], xv[v * D + e]);
  }
  // The caller's tensor is unchanged.
  EXPECT_EQ(to_f32_values(x), xv);
}

TEST(ApplyRotary, FloatResultsEqualTheDirectFormulaBitForBit) {
  // Table widths around the four-lane steps (tails of 0..3 pairs), with and
  // without pass-through elements, at a decode shape (one token, the rows of
  // positions) and a prompt shape.
  struct Case {
    std::size_t n, D, S;
  };
  const Case cases[] = {{64, 128, 1}, {6, 16, 3}, {5, 10, 2}, {3, 8, 1}, {8, 20, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " D " + std::to_string(c.D));
    const std::size_t H = 3, rows = 40;
    const auto cos = random_values(rows * c.n, 1), sin = random_values(rows * c.n, 2);
    const auto xv = random_values(H * c.S * c.D, 3);
    std::vector<uint32_t> p;
    std::vector<std::size_t> vec_rows;
    for (std::size_t t = 0; t < c.S; ++t) p.push_back(uint32_t(37 - 2 * t));
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t t = 0; t < c.S; ++t) vec_rows.push_back(p[t]);
    for (bool half : {true, false}) {
      const Tensor r = unwrap(layers::apply_rotary_q(f32_tensor(xv, {1, H, c.S, c.D}),
                                                     f32_tensor(cos, {rows, c.n}),
                                                     f32_tensor(sin, {rows, c.n}), u32_tensor(p), half));
      EXPECT_EQ(to_f32_values(r), rotate_direct(xv, H * c.S, c.D, cos, sin, c.n, half, vec_rows))
          << (half ? "half split" : "interleaved");
    }
  }
}

TEST(ApplyRotary, HeadsViewOfAPromptRotatesLikeItsContiguousCopy) {
  // The projection's (batch, seq, heads, dim) output seen as (batch, heads,
  // seq, dim) without a copy: the rows are read through its strides.
  const auto rope = unwrap(RotaryEmbedding::create(10000.0f, 16, 32, Device::cpu(), true, DType::F32));
  const std::size_t B = 2, S = 3, H = 4, D = 16;
  const Tensor proj = f32_tensor(random_values(B * S * H * D, 5), {B, S, H, D});
  const Tensor heads = unwrap(proj.transpose(1, 2));
  ASSERT_FALSE(heads.is_contiguous());
  const Tensor copy = unwrap(heads.contiguous());
  const Tensor pos = u32_tensor({4, 5, 6, 0, 1, 2});
  const Tensor kv = unwrap(f32_tensor(random_values(B * S * 2 * D, 6), {B, S, 2, D}).transpose(1, 2));
  const auto [rq, rk] = unwrap(layers::apply_rotary_qk(heads, kv, rope->cos(), rope->sin(), pos, true));
  EXPECT_TRUE(rq.is_contiguous());
  EXPECT_EQ(rq.dims(), heads.dims());
  EXPECT_EQ(to_f32_values(rq), to_f32_values(unwrap(rope->forward_q(copy, pos))));
  EXPECT_EQ(to_f32_values(rk),
            to_f32_values(unwrap(rope->forward_q(unwrap(kv.contiguous()), pos))));
  EXPECT_EQ(to_f32_values(heads), to_f32_values(copy));  // the input is unchanged
  // Query and key cut from one tensor (one storage, read under one lock).
  const Tensor fused = unwrap(proj.transpose(1, 2));
  const Tensor fq = unwrap(fused.narrow(1, 0, 3)), fk = unwrap(fused.narrow(1, 3, 1));
  const auto [sq, sk] = unwrap(layers::apply_rotary_qk(fq, fk, rope->cos(), rope->sin(), pos, true));
  EXPECT_EQ(to_f32_values(sq), to_f32_values(unwrap(rope->forward_q(unwrap(fq.contiguous()), pos))));
  EXPECT_EQ(to_f32_values(sk), to_f32_values(unwrap(rope->forward_q(unwrap(fk.contiguous()), pos))));
}

TEST(ApplyRotary, OwnedFormsRotateInPlaceUnlessTheTablesShareTheStorage) {
  const auto rope = unwrap(RotaryEmbedding::create(10000.0f, 8, 16, Device::cpu(), true, DType::F32));
  const Tensor pos = u32_tensor({3, 4});
  const auto qv = random_values(2 * 2 * 8, 1), kv = random_values(1 * 2 * 8, 2);
  const Tensor want_q = unwrap(rope->forward_q(f32_tensor(qv, {1, 2, 2, 8}), pos));
  const Tensor want_k = unwrap(rope->forward_q(f32_tensor(kv, {1, 1, 2, 8}), pos));
  const Tensor q = f32_tensor(qv, {1, 2, 2, 8}), k = f32_tensor(kv, {1, 1, 2, 8});
  const auto [rq, rk] = unwrap(corrin_core::layers::rotary_kernel::apply_rotary_qk_owned(
      q, k, rope->cos(), rope->sin(), pos, true));
  EXPECT_TRUE(rq.shares_storage_with(q));
  EXPECT_TRUE(rk.shares_storage_with(k));
  EXPECT_EQ(to_f32_values(rq), to_f32_values(want_q));
  EXPECT_EQ(to_f32_values(rk), to_f32_values(want_k));
  // Tables cut from the same storage as the input: a new tensor, the input
  // and tables untouched.
  const auto all = random_values(2 * 8 + 2 * 4 * 2, 3);
  const Tensor whole = f32_tensor(all, {all.size()});
  const Tensor x = unwrap(unwrap(whole.narrow(0, 0, 16)).reshape(tessra_core::Shape{1, 1, 2, 8}));
  const Tensor tc = unwrap(unwrap(whole.narrow(0, 16, 8)).reshape(tessra_core::Shape{2, 4}));
  const Tensor ts = unwrap(unwrap(whole.narrow(0, 24, 8)).reshape(tessra_core::Shape{2, 4}));
  const Tensor want = unwrap(layers::apply_rotary_q(unwrap(x.contiguous()), unwrap(tc.contiguous()),
                                                    unwrap(ts.contiguous()), std::nullopt, true));
  const Tensor r = unwrap(
      corrin_core::layers::rotary_kernel::apply_rotary_q_owned(x, tc, ts, std::nullopt, true));
  EXPECT_FALSE(r.shares_storage_with(whole));
  EXPECT_EQ(to_f32_values(r), to_f32_values(want));
  EXPECT_EQ(to_f32_values(whole), all);
}

TEST(ApplyRotary, HalfPrecisionRoundsLikeItsElementType) {
  const std::size_t D = 16, n = 8;
  const auto cos = corrin_test::round_to(DType::F16, random_values(4 * n, 1));
  const auto sin = corrin_test::round_to(DType::F16, random_values(4 * n, 2));
  const auto xv = corrin_test::round_to(DType::F16, random_values(2 * 4 * D, 3));
  const Tensor x = unwrap(f32_tensor(xv, {1, 2, 4, D}).to_dtype(DType::F16));
  const Tensor tc = unwrap(f32_tensor(cos, {4, n}).to_dtype(DType::F16));
  const Tensor ts = unwrap(f32_tensor(sin, {4, n}).to_dtype(DType::F16));
  const auto got = to_f32_values(unwrap(layers::apply_rotary_q(x, tc, ts, std::nullopt, true)));
  const auto want = rotate_direct(xv, 8, D, cos, sin, n, true, {0, 1, 2, 3, 0, 1, 2, 3});
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-3f) << i;
}

TEST(ApplyRotary, PreselectedTablesPerSequenceAndStep) {
  const std::size_t B = 2, S = 3, D = 4, n = 2;
  const auto cos = random_values(B * S * n, 1), sin = random_values(B * S * n, 2);
  const auto qv = random_values(B * 2 * S * D, 3), kv = random_values(B * 1 * S * D, 4);
  const auto [q, k] = unwrap(layers::apply_rotary_preselected_qk(
      f32_tensor(qv, {B, 2, S, D}), f32_tensor(kv, {B, 1, S, D}), f32_tensor(cos, {B, S, n}),
      f32_tensor(sin, {B, S, n}), false));
  EXPECT_EQ(q.dims(), (std::vector<std::size_t>{B, 2, S, D}));
  std::vector<std::size_t> krows;
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t t = 0; t < S; ++t) krows.push_back(b * S + t);
  const auto want = rotate_direct(kv, B * S, D, cos, sin, n, false, krows);
  const auto got = to_f32_values(k);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f);
}

TEST(ApplyRotary, RefusesBadPositionsShapesAndTypes) {
  const Tensor x = f32_tensor(random_values(1 * 2 * 2 * 8, 1), {1, 2, 2, 8});
  const Tensor t = f32_tensor(random_values(4 * 2, 2), {4, 2});
  struct Case {
    std::optional<Tensor> pos;
    Tensor cos;
    Tensor q;
    std::string message;
  };
  const Tensor x16 = unwrap(x.to_dtype(DType::F16));
  const Case cases[] = {
      {u32_tensor({0, 4}), t, x, "RoPE position 4 exceeds cache rows 4"},
      {u32_tensor({0, 1, 2}), t, x, "RoPE positions length 3 does not match token count 2"},
      {unwrap(Tensor::from_slice<int64_t>(std::vector<int64_t>{0, 1}, tessra_core::Shape{2}, Device::cpu())), t, x,
       "RoPE positions must be CPU u32"},
      {u32_tensor({0, 1}), t, x16, "unsupported CPU RoPE dtype F16 F32 F32"},
      {u32_tensor({0, 1}), f32_tensor(random_values(4 * 5, 3), {4, 5}), x,
       "RoPE cos/sin shape mismatch [4, 5] [4, 2]"},
      {std::nullopt, f32_tensor(random_values(3 * 2, 3), {3, 2}), x,
       "RoPE cos/sin shape mismatch [3, 2] [4, 2]"},
  };
  for (const auto& c : cases) {
    auto r = layers::apply_rotary_q(c.q, c.cos, t, c.pos, true);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Tables wider than half the head.
  const Tensor wide = f32_tensor(random_values(4 * 5, 4), {4, 5});
  auto r = layers::apply_rotary_q(x, wide, wide, std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RoPE cache rows 4 are incompatible with batch 1 and seq 2");
  const Tensor wide2 = f32_tensor(random_values(2 * 5, 4), {2, 5});
  r = layers::apply_rotary_q(x, wide2, wide2, std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RoPE rot dim 10 is incompatible with head dim 8");
}

TEST(ApplyRotary, QueryAndKeyWithDifferentHeadCountsRotateTogether) {
  const auto rope = unwrap(RotaryEmbedding::create(10000.0f, 8, 32, Device::cpu(), true, DType::F32));
  const Tensor q = f32_tensor(random_values(8 * 3 * 8, 1), {1, 8, 3, 8});
  const Tensor k = f32_tensor(random_values(2 * 3 * 8, 2), {1, 2, 3, 8});
  const Tensor pos = u32_tensor({5, 6, 7});
  const auto [rq, rk] = unwrap(layers::apply_rotary_qk(q, k, rope->cos(), rope->sin(), pos, true));
  EXPECT_EQ(to_f32_values(rq), to_f32_values(unwrap(rope->forward_q(q, pos))));
  EXPECT_EQ(rk.dims(), k.dims());
  const Tensor k_short = f32_tensor(random_values(2 * 2 * 8, 2), {1, 2, 2, 8});
  auto bad = layers::apply_rotary_qk(q, k_short, rope->cos(), rope->sin(), pos, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "q/k RoPE shape mismatch [1, 8, 3, 8] [1, 2, 2, 8]");
  auto bad_type = layers::apply_rotary_qk(q, unwrap(k.to_dtype(DType::F16)), rope->cos(), rope->sin(), pos, true);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message(), "q/k dtype mismatch F32 F16");
}

TEST(RmsNormRope, NormalisesPerHeadThenRotatesQueryAndKeyOnly) {
  const auto rope = unwrap(RotaryEmbedding::create(10000.0f, 8, 16, Device::cpu(), true, DType::F32));
  const Tensor q = f32_tensor(random_values(2 * 3 * 8, 1), {1, 2, 3, 8});
  const Tensor k = f32_tensor(random_values(1 * 3 * 8, 2), {1, 1, 3, 8});
  const Tensor v = f32_tensor(random_values(1 * 3 * 8, 3), {1, 1, 3, 8});
  const Tensor w = f32_tensor(random_values(8, 4, 0.5f, 1.5f), {8});
  const Tensor pos = u32_tensor({0, 1, 2});
  const auto out = unwrap(layers::qkv_rms_norm_rope(q, k, v, w, w, w, 1e-6, 1e-6, 1e-6, rope->cos(),
                                                    rope->sin(), true, pos));
  const Tensor nv = unwrap(tessra_nn::rms_norm(v, w, 1e-6f));
  EXPECT_EQ(to_f32_values(out.v), to_f32_values(nv));  // normalised, not rotated
  const Tensor nq = unwrap(tessra_nn::rms_norm(q, w, 1e-6f));
  EXPECT_EQ(to_f32_values(out.q), to_f32_values(unwrap(rope->forward_q(nq, pos))));
  const Tensor single = unwrap(layers::q_rms_norm_rope(q, w, rope->cos(), rope->sin(), true, 1e-6, pos));
  EXPECT_EQ(to_f32_values(single), to_f32_values(out.q));
  const auto [pq, pk] = unwrap(layers::qk_rms_norm_rope(q, k, w, w, 1e-6, 1e-6, rope->cos(),
                                                       rope->sin(), true, pos));
  EXPECT_EQ(to_f32_values(pq), to_f32_values(out.q));
  EXPECT_EQ(to_f32_values(pk), to_f32_values(out.k));
  // The norms' results are rotated where they lie; the caller's tensors keep their values.
  EXPECT_EQ(to_f32_values(q), random_values(2 * 3 * 8, 1));
  EXPECT_EQ(to_f32_values(k), random_values(1 * 3 * 8, 2));
}

TEST(RotaryHelpers, PostRopeOutputAndInverseFrequencies) {
  const Tensor x = f32_tensor({1, 2, 3, 4}, {2, 2});
  EXPECT_EQ(unwrap(layers::post_rope_output(x)).id(), x.id());
  const auto f = unwrap(layers::calculate_default_inv_freq({64, 4, 10000.0f}));
  ASSERT_EQ(f.size(), 8u);
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_NEAR(f[1], 1.0f / std::pow(10000.0f, 2.0f / 16.0f), 1e-7f);
  EXPECT_FALSE(layers::calculate_default_inv_freq({64, 0, 10000.0f}));
}

}  // namespace
