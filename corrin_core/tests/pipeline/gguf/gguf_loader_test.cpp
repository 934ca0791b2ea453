#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "pipeline/chat_template/processing.h"
#include "pipeline/gguf/loader_builder.h"
#include "pipeline/sampling/grammar_engine.h"
#include "tokenizers/tokenizer.h"
#include "utils/progress.h"

namespace corrin_core::pipeline::gguf_test {
namespace {

using corrin_test::error_text;
using corrin_test::LogCapture;
using tessra_core::GgmlDType;
using utils::ModelDType;

constexpr const char* kTarget = "corrin_core::pipeline::gguf";
constexpr const char* kCpuOnlyNote =
    "info There is no CPU support for PagedAttention, running without it.";
constexpr const char* kCpuWarning =
    "warning Device mapping contains a mix of GPU and CPU. There is no CPU support for "
    "PagedAttention, disabling PagedAttention.";

class GGUFLoaderTest : public corrin_test::TempDirTest {
 protected:
  std::filesystem::path file(const std::vector<uint8_t>& bytes, const std::string& name = "m.gguf") {
    return write_gguf(dir_ / name, bytes);
  }
  Result<SharedPipeline> load(const std::filesystem::path& path, GGUFLoaderSettings s,
                              std::optional<PagedKvSettings> paged = std::nullopt,
                              bool silent = true,
                              std::shared_ptr<const GGUFModelBuilders> builders = nullptr) {
    GGUFLoader loader(std::move(s), builders ? builders : fake_qwen_builders(&built_));
    return loader.load_model_from_path(gguf_paths({path}), ModelDType(), Device::cpu(), silent,
                                       no_mapping(), std::nullopt, std::move(paged));
  }
  int built_ = 0;
};

TEST_F(GGUFLoaderTest, TinyFileOfEveryWeightTypeLoadsIntoAReadyPipeline) {
  struct Case {
    const char* name;
    std::function<GgmlDType(const std::string&)> types;
  };
  const std::vector<Case> cases = {{"q4k_m mix", gf::q4k_mix},
                                   {"q8_0", gf::all(GgmlDType::Q8_0)},
                                   {"q4_0", gf::all(GgmlDType::Q4_0)},
                                   {"f16", gf::all(GgmlDType::F16)}};
  const gf::Vocab vocab = gf::byte_level_vocab(gf::kTiny.vocab);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kTarget);
    const auto path = file(tiny_file(tiny_metadata(), c.types), std::string(c.name) + ".gguf");
    SharedPipeline handle = unwrap(load(path, qwen_settings("org/tiny-GGUF", {"m.gguf"})));
    GGUFPipeline& p = as_gguf(handle);

    EXPECT_EQ(p.model().variant, GGUFPipeline::Model::Variant::Qwen);
    EXPECT_EQ(p.name(), "org/tiny-GGUF");
    // A CPU-only mapping mixes nothing: no warning about a mix.
    EXPECT_FALSE(log.has(kCpuWarning));

    // Tokenizer from the metadata: the merges make whole words.
    const auto ids = unwrap(p.tokenizer()->encode("Hello world", false));
    const auto hello = p.library_tokenizer()->token_to_id("Hello");
    const auto world = p.library_tokenizer()->token_to_id("\xC4\xA0world");
    ASSERT_TRUE(hello && world);
    EXPECT_EQ(ids, (std::vector<uint32_t>{*hello, *world}));

    // Chat template from the metadata, with the tokenizer's special texts.
    const auto tmpl = p.get_chat_template();
    ASSERT_TRUE(tmpl && tmpl->chat_template);
    EXPECT_EQ(std::get<std::string>(tmpl->chat_template->value), gf::kChatMl);
    ASSERT_TRUE(tmpl->eos_token && tmpl->bos_token);
    EXPECT_EQ(tmpl->eos_token->text(), "<|im_end|>");
    EXPECT_EQ(tmpl->bos_token->text(), "<|endoftext|>");
    std::vector<MessageMap> messages = {
        MessageMap{{"role", MessageValue{"user"}}, {"content", MessageValue{"Hello"}}}};
    const auto prompt = unwrap(BasicProcessor().process(p.processor_source(), messages, true,
                                                        false, std::nullopt, std::nullopt, {}));
    EXPECT_EQ(prompt.second, "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(prompt.first.front(), vocab.im_start);

    // Metadata.
    const auto md = p.get_metadata();
    EXPECT_EQ(md->eos_tokens, (std::vector<uint32_t>{vocab.eos}));
    EXPECT_EQ(md->modalities.input, (std::vector<SupportedModality>{SupportedModality::Text}));
    EXPECT_EQ(md->modalities.output, (std::vector<SupportedModality>{SupportedModality::Text}));
    EXPECT_FALSE(md->cache_config);
    EXPECT_FALSE(md->cache_engine);
    EXPECT_EQ(md->max_seq_len, gf::kTiny.ctx);
    EXPECT_EQ(md->num_hidden_layers, gf::kTiny.layers);
    EXPECT_FALSE(md->no_prefix_cache);
    EXPECT_FALSE(md->is_xlora);
    EXPECT_FALSE(md->no_kv_cache);
    EXPECT_EQ(md->activation_dtype, tessra_core::DType::F32);
    EXPECT_EQ(md->kind.tag(), 1u);
    ASSERT_TRUE(md->model_metadata);
    EXPECT_EQ(md->model_metadata->num_layers(), gf::kTiny.layers);
    EXPECT_EQ(md->model_metadata->hidden_size(), gf::kTiny.hidden);
    EXPECT_EQ(md->model_metadata->num_kv_heads(), gf::kTiny.kv_heads);
    EXPECT_EQ(md->model_metadata->k_head_dim(), gf::kTiny.hidden / gf::kTiny.heads);
    ASSERT_TRUE(md->grammar_factory);
    const auto bytes = md->grammar_factory->token_bytes(*world, false);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), " world");
    EXPECT_TRUE(md->grammar_factory->token_bytes(vocab.eos, false).empty());
    const auto eos_bytes = md->grammar_factory->token_bytes(vocab.eos, true);
    EXPECT_EQ(std::string(eos_bytes.begin(), eos_bytes.end()), "<|im_end|>");

    // Fixed answers of the pipeline.
    EXPECT_TRUE(p.device_mapper());
    EXPECT_FALSE(p.non_granular());
    EXPECT_FALSE(p.generation_defaults());
    EXPECT_FALSE(p.get_input_processor_config());
    EXPECT_FALSE(p.encoder_cache_counters());
    EXPECT_FALSE(p.amoe_supported());
    EXPECT_TRUE(std::holds_alternative<ModelCategory::Text>(p.category().value));
    EXPECT_EQ(p.inputs_processor()->get_type(), InputsProcessorType::Text);
    EXPECT_EQ(error_text(p.re_isq_model(IsqType{})),
              "You are trying to in-situ requantize a GGML model. This will not do anything.");
    EXPECT_EQ(error_text(p.begin_calibration()), "This pipeline does not support online calibration.");
  }
  EXPECT_EQ(built_, 4);
}

TEST_F(GGUFLoaderTest, NamesSilenceAndPagedAttentionRequests) {
  const auto path = file(tiny_file(tiny_metadata()));
  auto s = qwen_settings("org/tiny-GGUF", {"m.gguf"});
  s.tok_model_id = "org/tokenizer";
  s.no_kv_cache = true;
  const std::size_t before = progress_suppress_count().load();
  // The model is built while progress display is suppressed.
  auto builders = std::make_shared<GGUFModelBuilders>(*fake_qwen_builders());
  std::size_t during = 0;
  auto inner = (*builders)[GGUFPipeline::Model::Variant::Qwen];
  (*builders)[GGUFPipeline::Model::Variant::Qwen] = [&](utils::ModelParams<utils::ParamsGGUF> mp) {
    during = progress_suppress_count().load();
    return inner(std::move(mp));
  };
  PagedKvSettings paged{std::nullopt, KvMemoryTarget{KvMemoryTarget::ContextTokens{256}},
                        KvElementChoice::Auto};
  LogCapture log(kTarget);
  SharedPipeline h = unwrap(load(path, s, paged, true, builders));
  // The request is dropped with a plain note, not the mixed-mapping warning.
  EXPECT_TRUE(log.has(kCpuOnlyNote));
  EXPECT_FALSE(log.has(kCpuWarning));
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(progress_suppress_count().load(), before);
  unwrap(load(path, s, std::nullopt, false, builders));
  EXPECT_EQ(during, before);
  GGUFPipeline& p = as_gguf(h);
  EXPECT_EQ(p.name(), "org/tokenizer");
  // A CPU layer turns paged attention off.
  EXPECT_FALSE(p.get_metadata()->cache_config);
  EXPECT_FALSE(p.get_metadata()->cache_engine);
  EXPECT_TRUE(p.get_metadata()->no_kv_cache);
  EXPECT_TRUE(p.kv_cache_off());
}

TEST_F(GGUFLoaderTest, AutomaticPlacementLoadsOnTheCpu) {
  const auto path = file(tiny_file(tiny_metadata()));
  GGUFLoader loader(qwen_settings("org/tiny-GGUF", {"m.gguf"}), fake_qwen_builders(&built_));
  SharedPipeline h = unwrap(loader.load_model_from_path(
      gguf_paths({path}), ModelDType(), Device::cpu(), true,
      DeviceMapSetting{AutoDeviceMapParams{}}, std::nullopt, std::nullopt));
  const DeviceMapper* mapper = as_gguf(h).device_mapper();
  ASSERT_TRUE(mapper);
  for (std::size_t layer = 0; layer < gf::kTiny.layers; ++layer) {
    const auto d = mapper->device_for(layer, false);
    EXPECT_TRUE(!d || d->is_cpu());
  }
  EXPECT_EQ(built_, 1);
}

TEST_F(GGUFLoaderTest, AChatTemplateSettingLeavesTheStoredTemplateUnread) {
  auto kv = tiny_metadata();
  set_key(kv, "tokenizer.chat_template", gf::Value(uint32_t{5}));  // would fail if read
  const auto path = file(tiny_file(kv));
  const auto tmpl_path = dir_ / "t.jinja";
  corrin_test::write_file(tmpl_path, "{{ messages[0]['content'] }}");
  auto s = qwen_settings("org/tiny-GGUF", {"m.gguf"});
  s.chat_template = tmpl_path.string();
  // As the hub step resolves it: the chosen file is the template file.
  LocalModelPaths paths = gguf_paths({path});
  paths.template_filename = tmpl_path;
  GGUFLoader loader(s, fake_qwen_builders());
  SharedPipeline h = unwrap(loader.load_model_from_path(paths, ModelDType(), Device::cpu(), true,
                                                        no_mapping(), std::nullopt, std::nullopt));
  const auto tmpl = as_gguf(h).get_chat_template();
  ASSERT_TRUE(tmpl->chat_template);
  EXPECT_EQ(std::get<std::string>(tmpl->chat_template->value), "{{ messages[0]['content'] }}");

  // Without the setting the stored value is read and refused.
  const std::string err = error_text(load(path, qwen_settings("org/tiny-GGUF", {"m.gguf"})));
  EXPECT_NE(err.find("tokenizer.chat_template"), std::string::npos) << err;
}

TEST_F(GGUFLoaderTest, MissingOrMistypedKeysAndUnbuildableModelsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(KeyValues&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no block count", [](KeyValues& kv) { set_key(kv, "qwen2.block_count", std::nullopt); },
       "`qwen2.block_count` `Expected `Option<gguf_file::Value>` to contain a value`"},
      {"block count as text",
       [](KeyValues& kv) { set_key(kv, "qwen2.block_count", gf::Value("two")); },
       "`qwen2.block_count` `value is not a `u32``"},
      {"block count as u64",
       [](KeyValues& kv) { set_key(kv, "qwen2.block_count", gf::Value(uint64_t{2})); },
       "`qwen2.block_count` `value is not a `u32``"},
      {"no context length",
       [](KeyValues& kv) { set_key(kv, "qwen2.context_length", std::nullopt); },
       "qwen2.context_length"},
      {"head count as float",
       [](KeyValues& kv) { set_key(kv, "qwen2.attention.head_count", gf::Value(4.0f)); },
       "qwen2.attention.head_count"},
      {"no vocabulary", [](KeyValues& kv) { set_key(kv, "tokenizer.ggml.tokens", std::nullopt); },
       "Tokenizer is missing required props"},
      {"template as a number",
       [](KeyValues& kv) { set_key(kv, "tokenizer.chat_template", gf::Value(uint32_t{1})); },
       "`tokenizer.chat_template`"},
      {"architecture mpt",
       [](KeyValues& kv) {
         for (auto& e : kv)
           if (e.first.starts_with("qwen2.")) e.first = "mpt." + e.first.substr(6);
         set_key(kv, "general.architecture", gf::Value("mpt"));
       },
       "Unsupported architecture `Mpt` for GGUF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyValues kv = tiny_metadata();
    c.edit(kv);
    const auto path = file(tiny_file(kv), std::string(c.what) + ".gguf");
    const std::string err = error_text(load(path, qwen_settings("org/tiny-GGUF", {"m.gguf"})));
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  EXPECT_EQ(built_, 0);
}

TEST_F(GGUFLoaderTest, RefusalsBeforeAndInsteadOfBuildingTheModel) {
  const auto path = file(tiny_file(tiny_metadata()));
  auto s = qwen_settings("org/tiny-GGUF", {"m.gguf"});

  // In-situ quantization is refused before any file is opened.
  GGUFLoader loader(s, fake_qwen_builders(&built_));
  EXPECT_EQ(error_text(loader.load_model_from_path(gguf_paths({dir_ / "absent.gguf"}), ModelDType(),
                                                   Device::cpu(), true, no_mapping(),
                                                   IsqType{}, std::nullopt)),
            "You are trying to in-situ quantize a GGUF model. This will not do anything.");
  // A missing file is the open error.
  EXPECT_FALSE(load(dir_ / "absent.gguf", s));

  // An adapter over a qwen2 file has no model.
  auto xlora = s;
  xlora.kind = ModelKind::QuantizedAdapter{QuantizedFileKind::Gguf, AdapterKind::XLora};
  EXPECT_EQ(error_text(load(path, xlora)), "Unsupported architecture `Qwen2` for GGUF X-LoRA");
  auto lora = s;
  lora.kind = ModelKind::QuantizedAdapter{QuantizedFileKind::Gguf, AdapterKind::Lora};
  EXPECT_EQ(error_text(load(path, lora)), "Unsupported architecture `Qwen2` for GGUF LoRA");

  // A model the build lacks is named.
  EXPECT_EQ(error_text(load(path, s, std::nullopt, true, std::make_shared<GGUFModelBuilders>())),
            "The GGUF model `Qwen` (architecture `qwen2`) is not available in this build.");
  EXPECT_EQ(built_, 0);
}

TEST(GGUFPagedAttentionDevices, OnlyCpuBesideAnotherDeviceIsAMix) {
  const Device cpu = Device::cpu(), cuda = Device::cuda(), metal = Device::metal();
  const std::vector<std::pair<std::vector<Device>, bool>> cases = {
      {{}, false},         {{cpu}, false},        {{cpu, cpu}, false}, {{cuda}, false},
      {{cuda, metal}, false}, {{cpu, cuda}, true}, {{metal, cpu}, true}};
  for (const auto& [devices, mixed] : cases) {
    SCOPED_TRACE(devices.size());
    EXPECT_EQ(mixes_gpu_and_cpu(devices), mixed);
  }
}

TEST(GGUFModelVariant, ArchitecturesAndAdapters) {
  using A = gguf::GGUFArchitecture;
  using V = GGUFPipeline::Model::Variant;
  const std::vector<std::pair<A, V>> plain = {{A::Llama, V::Llama},     {A::Mistral3, V::Llama},
                                              {A::Phi2, V::Phi2},       {A::Phi3, V::Phi3},
                                              {A::Starcoder2, V::Starcoder2}, {A::Qwen2, V::Qwen},
                                              {A::Qwen3, V::Qwen3},     {A::Qwen3MoE, V::Qwen3Moe}};
  for (const auto& [a, v] : plain) EXPECT_EQ(unwrap(gguf_model_variant(a, std::nullopt)), v);
  EXPECT_EQ(unwrap(gguf_model_variant(A::Mistral3, AdapterKind::Lora)), V::XLoraLlama);
  EXPECT_EQ(unwrap(gguf_model_variant(A::Phi3, AdapterKind::XLora)), V::XLoraPhi3);
  for (A a : {A::Mpt, A::Gptneox, A::Gptj, A::Gpt2, A::Bloom, A::Falcon, A::Mamba, A::Rwkv})
    EXPECT_EQ(error_text(gguf_model_variant(a, std::nullopt)),
              "Unsupported architecture `" + std::string(gguf::debug_text(a)) + "` for GGUF");
  EXPECT_EQ(error_text(gguf_model_variant(A::Starcoder2, AdapterKind::Lora)),
            "Unsupported architecture `Starcoder2` for GGUF LoRA");
}

}  // namespace
}  // namespace corrin_core::pipeline::gguf_test
