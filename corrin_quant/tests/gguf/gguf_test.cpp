#include "corrin_quant/gguf.h"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corrin_quant/unquantized.h"
#include "tessra_core/io/gguf_file.h"
#include "tessra_core/quantized/qtensor.h"
#include "test_util.h"

namespace corrin_quant {
namespace {

using testing::err;
using testing::ok;
using testing::pseudo_random;
using testing::values;
using tessra_core::GgmlDType;
using tessra_core::Shape;

constexpr std::size_t kIn = 512;  // a whole number of blocks for every format
constexpr std::size_t kOut = 24;

// The bytes of a GGUF file (version 3, no metadata) holding one tensor.
std::vector<uint8_t> gguf_file_with(const std::string& name, GgmlDType dtype,
                                    const std::vector<std::size_t>& dims,
                                    std::span<const uint8_t> data) {
  std::vector<uint8_t> f;
  auto put = [&f](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(uint8_t(v >> (8 * i)));
  };
  put(0x46554747, 4);  // "GGUF"
  put(3, 4);
  put(1, 8);  // tensors
  put(0, 8);  // metadata entries
  put(name.size(), 8);
  f.insert(f.end(), name.begin(), name.end());
  put(dims.size(), 4);
  for (auto it = dims.rbegin(); it != dims.rend(); ++it) put(*it, 8);  // innermost first
  put(tessra_core::ggml_type_code(dtype), 4);
  put(0, 8);  // offset inside the data section
  while (f.size() % 32 != 0) f.push_back(0);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A weight as a model file stores it: quantized to `dtype`, written into a
// GGUF file and read back through the file reader.
std::shared_ptr<const QTensor> stored_weight(GgmlDType dtype, uint32_t seed) {
  const Tensor w = testing::tensor(pseudo_random(kOut * kIn, seed), Shape{kOut, kIn});
  const QTensor q = ok(QTensor::quantize(w, dtype));
  const std::vector<uint8_t> file =
      gguf_file_with("blk.0.attn_q.weight", dtype, {kOut, kIn}, ok(q.data()));
  const auto content = ok(tessra_core::gguf_file::Content::read(file));
  const auto info = content.tensor_infos.find("blk.0.attn_q.weight");
  EXPECT_NE(info, content.tensor_infos.end());
  return std::make_shared<const QTensor>(
      ok(info->second.read(file, content.data_offset, Device::cpu())));
}

struct FormatCase {
  GgmlDType dtype;
  // Bound on |product - reference| relative to sum_i |x_i w_i| of the output:
  // the block formats multiply against 8-bit quantized activations (measured
  // worst about 8e-4); the float formats load as dense F32 weights and differ
  // only by summation order.
  double rel_tol;
};

std::string format_label(const ::testing::TestParamInfo<FormatCase>& info) {
  return std::string(tessra_core::to_string(info.param.dtype));
}

// Every type a GGUF file can hold a weight in (the reader refuses Q8_1 and Q8K).
const FormatCase kFormats[] = {
    {GgmlDType::F32, 1e-6},  {GgmlDType::F16, 1e-6},  {GgmlDType::BF16, 1e-6},
    {GgmlDType::Q4_0, 3e-3}, {GgmlDType::Q4_1, 3e-3}, {GgmlDType::Q5_0, 3e-3},
    {GgmlDType::Q5_1, 3e-3}, {GgmlDType::Q8_0, 3e-3}, {GgmlDType::Q2K, 3e-3},
    {GgmlDType::Q3K, 3e-3},  {GgmlDType::Q4K, 3e-3},  {GgmlDType::Q5K, 3e-3},
    {GgmlDType::Q6K, 3e-3},
};

class GgufMatMulFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GgufMatMulFormats, MatchesDequantizeThenMatmul) {
  const FormatCase& c = GetParam();
  const auto q = stored_weight(c.dtype, 21);
  // The reference multiplies the values the weight really holds.
  const std::vector<float> wv = values(ok(q->dequantize(Device::cpu())));
  const std::vector<float> bv = pseudo_random(kOut, 22);

  const std::vector<std::vector<std::size_t>> input_dims = {
      {1, kIn}, {9, kIn}, {2, 5, kIn}, {1, 1, kIn}};
  for (bool with_bias : {false, true}) {
    std::optional<Tensor> b;
    if (with_bias) b = testing::tensor(bv, Shape{kOut});
    const GgufMatMul layer = ok(GgufMatMul::new_(GgufConfig{q, b}));
    EXPECT_EQ(layer.has_bias(), with_bias);
    for (const auto& dims : input_dims) {
      std::size_t rows = 1;
      for (std::size_t i = 0; i + 1 < dims.size(); ++i) rows *= dims[i];
      const std::vector<float> xv = pseudo_random(rows * kIn, 23 + uint32_t(rows));
      const Tensor x = testing::tensor(xv, Shape{dims});
      const Tensor y = ok(layer.forward(x));
      std::vector<std::size_t> out_dims = dims;
      out_dims.back() = kOut;
      ASSERT_EQ(y.dims(), out_dims);
      ASSERT_EQ(y.dtype(), DType::F32);
      const std::vector<double> ref =
          testing::reference_product(xv, wv, with_bias ? &bv : nullptr, rows, kOut, kIn);
      const std::vector<float> got = values(y);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t o = 0; o < kOut; ++o) {
          double scale = 0;
          for (std::size_t i = 0; i < kIn; ++i) scale += std::abs(double(xv[r * kIn + i]) * wv[o * kIn + i]);
          ASSERT_NEAR(got[r * kOut + o], ref[r * kOut + o], c.rel_tol * scale + 1e-5)
              << "row " << r << " out " << o << " input " << tessra_core::to_string(x.shape())
              << (with_bias ? " with bias" : "");
        }
      }
    }
  }
}

TEST_P(GgufMatMulFormats, KeepsBlockWeightsQuantizedAndFloatWeightsDense) {
  const FormatCase& c = GetParam();
  const auto q = stored_weight(c.dtype, 31);
  const GgufMatMul layer = ok(GgufMatMul::new_(GgufConfig{q, std::nullopt}));
  const bool is_float = c.dtype == GgmlDType::F32 || c.dtype == GgmlDType::F16 ||
                        c.dtype == GgmlDType::BF16;
  if (is_float) {
    EXPECT_EQ(layer.get_qtensor(), nullptr);
    EXPECT_EQ(layer.quantized_act_type(), DType::F32);
  } else {
    EXPECT_EQ(layer.get_qtensor(), q);  // the same tensor, shared
    EXPECT_FALSE(layer.quantized_act_type().has_value());
  }
  // A quantized weight reports F32, whatever its block type.
  EXPECT_EQ(layer.dtype_and_device().first, DType::F32);
  // dequantize_w gives the weight's values through F16.
  const std::vector<float> deq = values(ok(layer.dequantize_w()));
  const std::vector<float> exact = values(ok(q->dequantize(Device::cpu())));
  ASSERT_EQ(deq.size(), exact.size());
  for (std::size_t i = 0; i < deq.size(); ++i) EXPECT_NEAR(deq[i], exact[i], 1e-3) << i;
}

INSTANTIATE_TEST_SUITE_P(EveryStoredFormat, GgufMatMulFormats, ::testing::ValuesIn(kFormats),
                         format_label);

TEST(GgufMatMul, Bf16ActivationsComeBackAsBf16) {
  const auto q = stored_weight(GgmlDType::Q4K, 41);
  const Tensor bias = testing::tensor(pseudo_random(kOut, 42), Shape{kOut});
  const Tensor x = testing::tensor(pseudo_random(3 * kIn, 43), Shape{1, 3, kIn});
  const Tensor x16 = ok(x.to_dtype(DType::BF16));
  for (const std::optional<Tensor>& b : {std::optional<Tensor>(), std::optional<Tensor>(bias)}) {
    const GgufMatMul layer = ok(GgufMatMul::new_(GgufConfig{q, b}));
    const Tensor y = ok(layer.forward(x16));
    EXPECT_EQ(y.dtype(), DType::BF16);
    // The product of the BF16 input widened to F32, narrowed back.
    const Tensor y32 = ok(layer.forward(ok(x16.to_dtype(DType::F32))));
    const std::vector<float> got = values(y);
    const std::vector<float> want = values(ok(y32.to_dtype(DType::BF16)));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.05f + std::abs(want[i]) * 1e-2);
  }
}

TEST(GgufMatMul, DenseWeightConvertsAroundTheRawProduct) {
  // An F16 GGUF tensor loads dense: forward converts a BF16 input to F32 and
  // the product back, giving the BF16 conversion of the F32 result.
  const auto q = stored_weight(GgmlDType::F16, 51);
  const GgufMatMul layer = ok(GgufMatMul::new_(GgufConfig{q, std::nullopt}));
  const Tensor x16 = ok(testing::tensor(pseudo_random(2 * kIn, 52), Shape{2, kIn}).to_dtype(DType::BF16));
  const Tensor y = ok(layer.forward(x16));
  EXPECT_EQ(y.dtype(), DType::BF16);
  const Tensor expected = ok(ok(layer.forward_raw(ok(x16.to_dtype(DType::F32)))).to_dtype(DType::BF16));
  EXPECT_EQ(values(y), values(expected));
}

TEST(GgufMatMul, FromQtensorKeepsEvenAnF32TensorQuantized) {
  const Tensor w = testing::tensor(pseudo_random(kOut * kIn, 61), Shape{kOut, kIn});
  const GgufMatMul kept =
      GgufMatMul::from_qtensor(ok(QTensor::quantize(w, GgmlDType::F32)), std::nullopt);
  ASSERT_NE(kept.get_qtensor(), nullptr);
  EXPECT_EQ(kept.get_qtensor()->dtype(), GgmlDType::F32);
  EXPECT_FALSE(kept.quantized_act_type().has_value());
  const GgufMatMul dense =
      ok(GgufMatMul::new_(GgufConfig{std::make_shared<const QTensor>(ok(QTensor::quantize(w, GgmlDType::F32))),
                                 std::nullopt}));
  EXPECT_EQ(dense.get_qtensor(), nullptr);
  const Tensor x = testing::tensor(pseudo_random(4 * kIn, 62), Shape{4, kIn});
  const std::vector<float> a = values(ok(kept.forward(x)));
  const std::vector<float> b = values(ok(dense.forward(x)));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-3) << i;
}

TEST(GgufMatMul, AddDeltaRequantizesToTheSameTypeAndLeavesTheOldLayer) {
  const auto q = stored_weight(GgmlDType::Q4K, 71);
  const GgufMatMul layer = ok(GgufMatMul::new_(GgufConfig{q, std::nullopt}));
  const Tensor x = testing::tensor(pseudo_random(2 * kIn, 72), Shape{2, kIn});
  const std::vector<float> before = values(ok(layer.forward(x)));
  const Tensor delta = ok(Tensor::full(0.5f, Shape{kOut, kIn}, Device::cpu()));
  const QuantMethodPtr merged = ok(layer.add_delta_w(delta));
  ASSERT_NE(merged->get_qtensor(), nullptr);
  EXPECT_EQ(merged->get_qtensor()->dtype(), GgmlDType::Q4K);
  EXPECT_EQ(values(ok(layer.forward(x))), before);
  // Each output grows by about 0.5 * sum(x).
  const std::vector<float> xv = values(x);
  const std::vector<float> after = values(ok(merged->forward(x)));
  for (std::size_t r = 0; r < 2; ++r) {
    double sx = 0, sabs = 0;
    for (std::size_t i = 0; i < kIn; ++i) {
      sx += xv[r * kIn + i];
      sabs += std::abs(xv[r * kIn + i]);
    }
    for (std::size_t o = 0; o < kOut; ++o) {
      EXPECT_NEAR(after[r * kOut + o] - before[r * kOut + o], 0.5 * sx, 0.05 * sabs);
    }
  }
  // A delta of another shape fails.
  EXPECT_FALSE(layer.add_delta_w(ok(Tensor::zeros(Shape{2, 2}, DType::F32, Device::cpu()))).has_value());
}

TEST(GgufMatMul, AddDeltaOnADenseWeightKeepsItsForm) {
  const auto q = stored_weight(GgmlDType::BF16, 81);
  const GgufMatMul layer = ok(GgufMatMul::new_(GgufConfig{q, std::nullopt}));
  const QuantMethodPtr merged = ok(layer.add_delta_w(ok(Tensor::ones(Shape{kOut, kIn}, DType::F32, Device::cpu()))));
  const auto* g = dynamic_cast<const GgufMatMul*>(merged.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->weight().kind(), GgufWeight::Kind::Tensor);
  const std::vector<float> w0 = values(ok(layer.dequantize_w()));
  const std::vector<float> w1 = values(ok(merged->dequantize_w()));
  EXPECT_NEAR(w1[7], w0[7] + 1.0f, 1e-2);
}

TEST(GgufMatMul, ExpertStackGatherMatchesEachExpertsDenseProduct) {
  constexpr std::size_t kExperts = 3, out = 4, in = 256;
  const Tensor w = testing::tensor(pseudo_random(kExperts * out * in, 91), Shape{kExperts, out, in});
  QTensor q = ok(QTensor::quantize(w, GgmlDType::Q8_0));
  const std::vector<float> wv = values(ok(q.dequantize(Device::cpu())));
  const std::vector<float> bv = {1, 2, 3, 4};
  const GgufMatMul layer = GgufMatMul::from_qtensor(std::move(q), testing::tensor(bv, Shape{out}));
  const std::vector<float> xv = pseudo_random(2 * in, 92);
  const Tensor x = testing::tensor(xv, Shape{2, 1, in});
  const Tensor ids = ok(Tensor::from_vec<uint32_t>(tessra_core::Vec<uint32_t>{2, 0, 1, 1}, Shape{2, 2}, Device::cpu()));
  const Tensor y = ok(layer.gather_forward(x, ids));
  ASSERT_EQ(y.dims(), (std::vector<std::size_t>{2, 2, out}));
  const std::vector<float> got = values(y);
  const uint32_t chosen[2][2] = {{2, 0}, {1, 1}};
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t o = 0; o < out; ++o) {
        double acc = bv[o];
        for (std::size_t i = 0; i < in; ++i) acc += double(xv[n * in + i]) * wv[(chosen[n][j] * out + o) * in + i];
        EXPECT_NEAR(got[(n * 2 + j) * out + o], acc, 1e-3);
      }
}

TEST(GgufMatMul, AnswersAndDebugText) {
  const auto q = stored_weight(GgmlDType::Q4_0, 95);
  const GgufMatMul layer = ok(GgufMatMul::new_(GgufConfig{q, std::nullopt}));
  EXPECT_EQ(layer.name(), "gguf");
  EXPECT_TRUE(layer.isq_serde_supported());
  EXPECT_FALSE(layer.unquant_weight_bias().has_value());
  EXPECT_FALSE(layer.is_distributed().has_value());
  EXPECT_EQ(layer.debug_text(),
            "GgufMatMul { w: QTensor(QTensor[[24, 512]; Q4_0]), b: None, stats: Off }");
  EXPECT_THROW((void)GgufMatMul::new_(UnquantConfig{ok(q->dequantize(Device::cpu())), std::nullopt}),
               tessra_core::Panic);
}

}  // namespace
}  // namespace corrin_quant

namespace corrin_quant {
namespace {

TEST(GgufMatMul, ASharedLayerGivesTheSameProductOnEveryThread) {
  const auto q = stored_weight(GgmlDType::Q4K, 101);
  const QuantMethodPtr layer = std::make_shared<const GgufMatMul>(
      ok(GgufMatMul::new_(GgufConfig{q, testing::tensor(pseudo_random(kOut, 102), Shape{kOut})})));
  const Tensor x = testing::tensor(pseudo_random(3 * kIn, 103), Shape{1, 3, kIn});
  const std::vector<float> expected = values(ok(layer->forward(x)));
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto y = layer->forward(x);
        if (!y) return;
        got[t] = values(*y);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace corrin_quant

namespace corrin_quant {
namespace {

TEST(GgufMatMul, DequantizeAllMakesBlockWeightsDense) {
  const auto q = stored_weight(GgmlDType::Q4K, 111);
  // The variables are read once per thread, at its first block-format weight.
  struct Seen {
    bool dense_f32 = false, dense_f16 = false;
  } seen;
  ::setenv("TESSRA_DEQUANTIZE_ALL", "1", 1);
  std::thread([&] {
    auto layer = GgufMatMul::new_(GgufConfig{q, std::nullopt});
    seen.dense_f32 = layer && layer->weight().kind() == GgufWeight::Kind::Tensor &&
                     layer->quantized_act_type() == DType::F32;
  }).join();
  ::unsetenv("TESSRA_DEQUANTIZE_ALL");
  ::setenv("TESSRA_DEQUANTIZE_ALL_F16", "yes", 1);
  std::thread([&] {
    auto layer = GgufMatMul::new_(GgufConfig{q, std::nullopt});
    seen.dense_f16 = layer && layer->weight().kind() == GgufWeight::Kind::TensorF16 &&
                     layer->dtype_and_device().first == DType::F16;
  }).join();
  ::unsetenv("TESSRA_DEQUANTIZE_ALL_F16");
  EXPECT_TRUE(seen.dense_f32);
  EXPECT_TRUE(seen.dense_f16);
}

}  // namespace
}  // namespace corrin_quant
