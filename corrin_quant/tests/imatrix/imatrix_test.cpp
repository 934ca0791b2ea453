#include "corrin_quant/imatrix.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corrin_quant/gguf.h"
#include "corrin_quant/unquantized.h"
#include "test_util.h"

namespace corrin_quant {
namespace {

using testing::err;
using testing::ok;
using testing::values;
using tessra_core::Shape;

TEST(ImatrixLayerStats, DenseSumsSquaresPerColumn) {
  ImatrixLayerStats stats;
  EXPECT_FALSE(stats.is_enabled());
  ok(stats.process(testing::tensor({1, 2}, Shape{1, 2})));  // off: nothing recorded
  ok(stats.enable(2, Device::cpu()));
  ok(stats.process(testing::tensor({1, 2, 3, 4}, Shape{1, 2, 2})));
  ok(stats.process(testing::tensor({2, 0}, Shape{1, 2})));
  const auto snap = stats.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->rows, 3u);
  EXPECT_EQ(snap->calls, 2u);
  EXPECT_EQ(values(snap->sums), (std::vector<float>{14, 20}));
  // sums / rows * calls
  const std::vector<float> im = values(ok(stats.compute_imatrix()));
  EXPECT_FLOAT_EQ(im[0], 14.0f / 3 * 2);
  EXPECT_FLOAT_EQ(im[1], 20.0f / 3 * 2);
  stats.clear();
  const auto after = stats.compute_imatrix();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(err(after).message(), "Layer stats were deinitialized!");
}

TEST(ImatrixLayerStats, NothingRecordedIsAnError) {
  ImatrixLayerStats stats;
  ok(stats.enable(3, Device::cpu()));
  const auto r = stats.compute_imatrix();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(err(r).message(), "No activations were recorded for this layer.");
}

TEST(ImatrixLayerStats, RoutedRowsGoToTheirExperts) {
  ImatrixLayerStats stats;
  ok(stats.enable_routed(3, 2, Device::cpu()));
  EXPECT_FALSE(stats.snapshot().has_value());
  const Tensor x = testing::tensor({1, 2, 3, 4}, Shape{2, 2});
  const Tensor ids = ok(Tensor::from_vec<uint32_t>(tessra_core::Vec<uint32_t>{0, 2, 2, 2}, Shape{2, 2}, Device::cpu()));
  ok(stats.process_routed(x, ids));
  // Expert 0: row 0 once; expert 1: nothing; expert 2: row 0 once, row 1 twice.
  const std::vector<float> im = values(ok(stats.compute_imatrix()));
  ASSERT_EQ(im.size(), 6u);
  EXPECT_FLOAT_EQ(im[0], 1);
  EXPECT_FLOAT_EQ(im[1], 4);
  EXPECT_FLOAT_EQ(im[2], 0);
  EXPECT_FLOAT_EQ(im[4], (1 + 9 + 9) / 3.0f);
  const auto bad = stats.process_routed(testing::tensor({1, 2}, Shape{2}), ids);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(err(bad).message(), "process_routed expects rank 2 or 3 input, got 1");
}

// Both layer kinds collect the same way; the table runs each.
struct LayerCase {
  const char* name;
  std::function<QuantMethodPtr(const Tensor& w)> make;
};

class LayerStats : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LayerStats, BeginForwardEnd) {
  const LayerCase& c = GetParam();
  const Tensor w = testing::tensor(testing::pseudo_random(4 * 256, 3), Shape{4, 256});
  const QuantMethodPtr layer = c.make(w);
  const std::string not_tracking = "`" + std::string(c.name) + "` is not tracking stats.";
  const auto early = layer->end_track_stats();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(err(early).message(), not_tracking);
  EXPECT_FALSE(layer->stats_snapshot().has_value());

  ok(layer->begin_track_stats());
  const Tensor x = ok(Tensor::full(2.0f, Shape{3, 256}, Device::cpu()));
  (void)ok(layer->forward(x));
  const auto snap = layer->stats_snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->rows, 3u);
  const std::vector<float> im = values(ok(layer->end_track_stats()));
  ASSERT_EQ(im.size(), 256u);
  EXPECT_FLOAT_EQ(im[17], 4.0f);  // 3 rows of 4 / 3 rows * 1 call
  const auto again = layer->end_track_stats();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(err(again).message(), not_tracking);
}

TEST_P(LayerStats, DerivedLayersShareTheCollector) {
  const LayerCase& c = GetParam();
  const Tensor w = testing::tensor(testing::pseudo_random(4 * 256, 5), Shape{4, 256});
  const QuantMethodPtr layer = c.make(w);
  ok(layer->begin_track_stats());
  const QuantMethodPtr merged = ok(layer->add_delta_w(ok(w.zeros_like())));
  (void)ok(merged->forward(ok(Tensor::ones(Shape{1, 256}, DType::F32, Device::cpu()))));
  const auto snap = layer->stats_snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->calls, 1u);
}

TEST_P(LayerStats, AnExpertStackStartsRoutedStatistics) {
  const LayerCase& c = GetParam();
  const Tensor w = testing::tensor(testing::pseudo_random(3 * 2 * 256, 7), Shape{3, 2, 256});
  const QuantMethodPtr layer = c.make(w);
  ok(layer->begin_track_stats());
  // Routed statistics have no dense snapshot, and collect only routed inputs.
  EXPECT_FALSE(layer->stats_snapshot().has_value());
  const Tensor ids = ok(Tensor::from_vec<uint32_t>(tessra_core::Vec<uint32_t>{2}, Shape{1, 1}, Device::cpu()));
  ok(layer->process_routed_stats(ok(Tensor::ones(Shape{1, 256}, DType::F32, Device::cpu())), ids));
  const std::vector<float> im = values(ok(layer->end_track_stats()));
  ASSERT_EQ(im.size(), 3u * 256u);
  EXPECT_FLOAT_EQ(im[0], 0.0f);
  EXPECT_FLOAT_EQ(im[2 * 256], 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LayerStats,
    ::testing::Values(
        LayerCase{"unquant-linear",
                  [](const Tensor& w) -> QuantMethodPtr {
                    return std::make_shared<const UnquantLinear>(
                        ok(UnquantLinear::new_(UnquantConfig{w, std::nullopt})));
                  }},
        LayerCase{"gguf",
                  [](const Tensor& w) -> QuantMethodPtr {
                    return std::make_shared<const GgufMatMul>(GgufMatMul::from_qtensor(
                        ok(QTensor::quantize(w, tessra_core::GgmlDType::Q8_0)), std::nullopt));
                  }}),
    [](const auto& info) { return info.param.name == std::string("gguf") ? "gguf" : "unquant"; });

}  // namespace
}  // namespace corrin_quant
