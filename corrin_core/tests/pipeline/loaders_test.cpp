#include "pipeline/loaders.h"

#include <gtest/gtest.h>

using namespace corrin_core::pipeline;

namespace {

const auto is_xlora = [](AdapterKind k) { return k == AdapterKind::XLora; };

TEST(ModelKindTest, AdaptedKindFollowsAnyMoeTargets) {
  struct Case {
    const char* name;
    ModelKind kind;
    std::optional<AdapterKind> adapted;
    bool xlora;
  };
  const std::vector<Case> cases = {
      {"plain", ModelKind::Plain{}, std::nullopt, false},
      {"quantized ggml", ModelKind::Quantized{QuantizedFileKind::Ggml}, std::nullopt, false},
      {"lora", ModelKind::Adapter{AdapterKind::Lora}, AdapterKind::Lora, false},
      {"anymoe(anymoe(gguf xlora))",
       ModelKind::any_moe(ModelKind::any_moe(
           ModelKind::QuantizedAdapter{QuantizedFileKind::Gguf, AdapterKind::XLora})),
       AdapterKind::XLora, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.kind.adapted_kind();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], c.adapted);
    EXPECT_EQ(c.kind.is_adapted(), c.adapted.has_value());
    EXPECT_EQ(c.kind.is_adapted_and(is_xlora), c.xlora);
  }
}

TEST(ModelKindTest, CopiesAreDeep) {
  ModelKind a = ModelKind::any_moe(ModelKind::Adapter{AdapterKind::Lora});
  ModelKind b = a;
  EXPECT_EQ(b.tag(), 4u);
  EXPECT_NE(&std::get<ModelKind::AnyMoe>(a.value()).target,
            &std::get<ModelKind::AnyMoe>(b.value()).target);
  EXPECT_EQ(b.adapted_kind()[0], AdapterKind::Lora);
}

TEST(AdapterKindTest, PrettyNames) {
  EXPECT_EQ(pretty_name(AdapterKind::XLora), "X-LoRA");
  EXPECT_EQ(pretty_name(AdapterKind::Lora), "LoRA");
}

TEST(ModelPathsTest, EmbeddingPathsAnswerAbsentExceptModules) {
  EmbeddingModelPaths e;
  const ModelPaths& p = e;
  EXPECT_FALSE(p.get_template_filename());
  EXPECT_FALSE(p.get_gen_conf_filename());
  EXPECT_FALSE(p.get_preprocessor_config());
  EXPECT_FALSE(p.get_processor_config());
  EXPECT_FALSE(p.get_chat_template_explicit());
  ASSERT_NE(p.get_modules(), nullptr);
  EXPECT_TRUE(p.get_modules()->empty());

  LocalModelPaths l;
  l.tokenizer_filename = "t.json";
  l.filenames = {"a.safetensors", "b.safetensors"};
  l.gen_conf = "g.json";
  const ModelPaths& lp = l;
  EXPECT_EQ(lp.get_modules(), nullptr);
  EXPECT_EQ(lp.get_weight_filenames().size(), 2u);
  EXPECT_EQ(lp.get_gen_conf_filename(), std::filesystem::path("g.json"));
  EXPECT_EQ(lp.debug_text(),
            "LocalModelPaths { tokenizer_filename: \"t.json\", config_filename: \"\", "
            "template_filename: None, filenames: [\"a.safetensors\", \"b.safetensors\"], "
            "adapter_paths: None, gen_conf: Some(\"g.json\"), preprocessor_config: None, "
            "processor_config: None, chat_template_json_filename: None }");
}

}  // namespace
