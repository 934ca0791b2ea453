#include "pipeline/gguf/loader_builder.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corrin_core::pipeline {
namespace {

GGUFLoaderBuilder builder(std::optional<std::string> tok, bool no_kv_cache = false) {
  return GGUFLoaderBuilder(std::nullopt, std::move(tok), "org/model-GGUF",
                           {"model-Q4_K_M.gguf"}, std::nullopt, no_kv_cache, std::nullopt);
}

AdapterOrdering ordering(std::string base) { return AdapterOrdering{nullptr, std::move(base)}; }

bool is_quantized_gguf(const ModelKind& k) {
  const auto* q = std::get_if<ModelKind::Quantized>(&k.value());
  return q != nullptr && q->quant == QuantizedFileKind::Gguf;
}

std::optional<AdapterKind> gguf_adapter(const ModelKind& k) {
  const auto* q = std::get_if<ModelKind::QuantizedAdapter>(&k.value());
  if (q == nullptr || q->quant != QuantizedFileKind::Gguf) return std::nullopt;
  return q->adapter;
}

TEST(GGUFLoaderBuilderTest, PlainLoaderReportsQuantizedKindAndId) {
  auto with_tok = builder("org/model").build();
  EXPECT_TRUE(is_quantized_gguf(with_tok->get_kind()));
  EXPECT_FALSE(with_tok->get_kind().is_adapted());
  EXPECT_EQ(with_tok->get_id(), "org/model");
  EXPECT_EQ(builder(std::nullopt).build()->get_id(), "org/model-GGUF");

  // A template path of any extension is kept as given.
  auto odd = GGUFLoaderBuilder("template.txt", std::nullopt, "m", {"a.gguf", "b.gguf"},
                               std::nullopt, true, "{{ x }}")
                 .build();
  EXPECT_EQ(odd->settings().chat_template, std::optional<std::string>("template.txt"));
  EXPECT_EQ(odd->settings().quantized_filenames, (std::vector<std::string>{"a.gguf", "b.gguf"}));
  EXPECT_TRUE(odd->settings().no_kv_cache);
  EXPECT_EQ(odd->settings().jinja_explicit, std::optional<std::string>("{{ x }}"));
}

TEST(GGUFLoaderBuilderTest, XLoraTakesTheBaseModelAsTokenizerSource) {
  corrin_test::LogCapture log("corrin_core::pipeline::gguf");
  auto loader = builder(std::nullopt).with_xlora("org/xlora", ordering("org/base"), true, 2).build();
  EXPECT_TRUE(log.has("info Using adapter base model ID: `org/base`"));
  EXPECT_EQ(loader->settings().tok_model_id, std::optional<std::string>("org/base"));
  EXPECT_EQ(loader->get_id(), "org/xlora");
  EXPECT_EQ(gguf_adapter(loader->get_kind()), AdapterKind::XLora);
  EXPECT_TRUE(loader->settings().no_kv_cache);
  EXPECT_EQ(loader->settings().tgt_non_granular_index, std::optional<std::size_t>(2));
}

TEST(GGUFLoaderBuilderTest, GivenTokenizerSourceIsKeptSilently) {
  corrin_test::LogCapture log("corrin_core::pipeline::gguf");
  auto loader = builder("org/tok").with_xlora("org/xlora", ordering("org/base"), false, {}).build();
  EXPECT_EQ(loader->settings().tok_model_id, std::optional<std::string>("org/tok"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(GGUFLoaderBuilderTest, LoraResetsCacheFlagsAndLaterAdapterCallsReplaceEarlierOnes) {
  auto lora = builder("org/tok", true).with_lora("org/lora", ordering("org/base")).build();
  EXPECT_FALSE(lora->settings().no_kv_cache);
  EXPECT_EQ(lora->settings().tgt_non_granular_index, std::nullopt);
  EXPECT_EQ(gguf_adapter(lora->get_kind()), AdapterKind::Lora);
  EXPECT_EQ(lora->get_id(), "org/lora");

  auto twice = builder(std::nullopt)
                   .with_xlora("org/xlora", ordering("org/base1"), true, 5)
                   .with_lora("org/lora", ordering("org/base2"))
                   .build();
  EXPECT_EQ(twice->settings().xlora_model_id, std::optional<std::string>("org/lora"));
  EXPECT_EQ(twice->settings().order->base_model_id, "org/base2");
  EXPECT_FALSE(twice->settings().no_kv_cache);
  EXPECT_EQ(twice->settings().tgt_non_granular_index, std::nullopt);
  EXPECT_EQ(gguf_adapter(twice->get_kind()), AdapterKind::Lora);
  // The first call filled the tokenizer source; the second keeps it.
  EXPECT_EQ(twice->settings().tok_model_id, std::optional<std::string>("org/base1"));
}

}  // namespace
}  // namespace corrin_core::pipeline
