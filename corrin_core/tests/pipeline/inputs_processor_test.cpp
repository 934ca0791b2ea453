#include "pipeline/inputs_processor.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corrin_core::pipeline {
namespace {

using corrin_core::testing::error_text;
using corrin_core::testing::unwrap;
using R = ForwardInputsResult;

Tensor logits_2x3() {
  return unwrap(Tensor::from_vec(tessra_core::Vec<float>{0, 1, 2, 10, 11, 12},
                                 tessra_core::Shape{2, 3}, Device::cpu()));
}

TEST(ForwardInputsResult, TensorVariantsGiveOneRowWithTheRowAxisRemoved) {
  for (R r : {R(R::RawLogits{logits_2x3()}), R(R::Embeddings{logits_2x3()}),
              R(R::CausalGeneration{logits_2x3()})}) {
    R row = unwrap(r.index_bs(1));
    EXPECT_EQ(row.kind(), r.kind());
    const Tensor& t = std::visit(
        [](const auto& v) -> const Tensor& {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, R::Embeddings>) return v.embeddings;
          else if constexpr (std::is_same_v<V, R::RawLogits> || std::is_same_v<V, R::CausalGeneration>) return v.logits;
          else throw std::logic_error("not a tensor result");
        },
        row.value());
    EXPECT_EQ(unwrap(t.to_vec1<float>()), (std::vector<float>{10, 11, 12}));
  }
  EXPECT_FALSE(R(R::CausalGeneration{logits_2x3()}).index_bs(2));
}

TEST(ForwardInputsResult, ImageRowIsAOneElementList) {
  DecodedImage a, b;
  a.width = 1;
  b.width = 2;
  R r(R::Image{{a, b}});
  R row = unwrap(r.index_bs(1));
  ASSERT_NE(row.get_if<R::Image>(), nullptr);
  ASSERT_EQ(row.get_if<R::Image>()->images.size(), 1u);
  EXPECT_EQ(row.get_if<R::Image>()->images[0].width, 2u);
  EXPECT_FALSE(r.index_bs(2));
}

TEST(ForwardInputsResult, SpeechAndBlockRowsKeepSharedBuffersAndTheDenoiseTime) {
  auto pcm0 = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f});
  auto pcm1 = std::make_shared<const std::vector<float>>(std::vector<float>{0.25f});
  R speech(R::Speech{{pcm0, pcm1}, {16000, 24000}, {1, 2}});
  R s1 = unwrap(speech.index_bs(1));
  const auto* sp = s1.get_if<R::Speech>();
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->pcms, (std::vector<std::shared_ptr<const std::vector<float>>>{pcm1}));
  EXPECT_EQ(sp->rates, (std::vector<std::size_t>{24000}));
  EXPECT_EQ(sp->channels, (std::vector<std::size_t>{2}));

  R block(R::BlockGeneration{{{1, 2}, {3}}, std::chrono::milliseconds(7)});
  R b0 = unwrap(block.index_bs(0));
  const auto* bg = b0.get_if<R::BlockGeneration>();
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(bg->tokens, (std::vector<std::vector<uint32_t>>{{1, 2}}));
  EXPECT_EQ(bg->denoise_time, std::chrono::milliseconds(7));
}

TEST(ForwardInputsResult, ToDeviceMovesTensorsAndCopiesTheRest) {
  R r(R::CausalGeneration{logits_2x3()});
  R moved = unwrap(r.to_device(Device::cpu()));
  EXPECT_EQ(moved.get_if<R::CausalGeneration>()->logits.dims(), (std::vector<std::size_t>{2, 3}));

  auto pcm = std::make_shared<const std::vector<float>>(std::vector<float>{1.0f});
  R speech(R::Speech{{pcm}, {8000}, {1}});
  R copy = unwrap(speech.to_device(Device::cpu()));
  EXPECT_EQ(copy.get_if<R::Speech>()->pcms[0], pcm);
  EXPECT_EQ(copy.get_if<R::Speech>()->rates, (std::vector<std::size_t>{8000}));

  EXPECT_FALSE(r.to_device(Device::cuda()));
}

TEST(MultimodalPromptPrefixer, DefaultsLeaveThePromptUnchanged) {
  MultimodalPromptPrefixer p;
  EXPECT_EQ(p.prefix_image({0, 1}, "hi"), "hi");
  EXPECT_EQ(p.prefix_audio({0}, "hi"), "hi");
  EXPECT_EQ(p.prefix_video({}, "hi"), "hi");
}

TEST(BoxedInputs, TakesOutOnlyTheBoxedType) {
  BoxedInputs box = BoxedInputs::make(42);
  EXPECT_TRUE(box.holds<int>());
  EXPECT_EQ(error_text(box.take<long>()), "Downcast failed.");
  EXPECT_EQ(unwrap(box.take<int>()), 42);
  EXPECT_FALSE(box.has_value());
}

}  // namespace
}  // namespace corrin_core::pipeline
