#include "utils/gguf_metadata.h"

#include <gtest/gtest.h>

#include <array>

#include "gguf/gguf_files.h"
#include "test_support.h"

namespace corrin_core::utils {
namespace {

using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::GgmlDType;
using tessra_core::gguf_file::GgufWriter;
using tessra_core::gguf_file::Value;
namespace files = corrin_test::gguf_files;

constexpr const char* kNoValue = "Expected `Option<gguf_file::Value>` to contain a value";

Metadata sample() {
  return {
      {"p.u8", Value(uint8_t{7})},
      {"p.u16", Value(uint16_t{300})},
      {"p.u32", Value(uint32_t{42})},
      {"p.u64", Value(uint64_t{5})},
      {"p.i32", Value(int32_t{3})},
      {"p.f32", Value(0.5f)},
      {"p.f64", Value(0.5)},
      {"p.yes", Value(true)},
      {"p.s", Value("text")},
      {"p.strs", files::str_array({"a", "b"})},
      {"p.floats", Value(Value::Array{Value(1.5f), Value(2.0f)})},
      {"p.mixed", Value(Value::Array{Value(1.5f), Value(uint32_t{2})})},
      {"general.architecture", Value("Phi3")},
  };
}

TEST(ContentMetadataTest, ValuesConvertOnlyByTheStrictRules) {
  const Metadata md = sample();
  ContentMetadata m{"p", md};
  EXPECT_EQ(unwrap(m.get_value<uint32_t>("u32")), 42u);
  EXPECT_EQ(unwrap(m.get_value<uint64_t>("u8")), 7u);
  EXPECT_EQ(unwrap(m.get_value<uint64_t>("u16")), 300u);
  EXPECT_EQ(unwrap(m.get_value<uint64_t>("u32")), 42u);
  EXPECT_EQ(unwrap(m.get_value<uint64_t>("yes")), 1u);
  EXPECT_EQ(unwrap(m.get_value<float>("f32")), 0.5f);
  EXPECT_EQ(unwrap(m.get_value<std::string>("s")), "text");
  EXPECT_EQ(unwrap(m.get_value<std::vector<std::string>>("strs")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unwrap(m.get_value<std::vector<float>>("floats")), (std::vector<float>{1.5f, 2.0f}));

  struct Refusal {
    std::string error;
    std::string got;
  };
  const std::vector<Refusal> refusals = {
      {"`p.u64` `value is not a `u32``", error_text(m.get_value<uint32_t>("u64"))},
      {"`p.i32` `value is not a `u32``", error_text(m.get_value<uint32_t>("i32"))},
      {"`p.i32` `value is not a `u64``", error_text(m.get_value<uint64_t>("i32"))},
      {"`p.f64` `value is not a `f32``", error_text(m.get_value<float>("f64"))},
      {"`p.u32` `value is not a `f32``", error_text(m.get_value<float>("u32"))},
      {"`p.u32` `value is not a `String``", error_text(m.get_value<std::string>("u32"))},
      {"`p.mixed` `value is not a `f32``", error_text(m.get_value<std::vector<float>>("mixed"))},
      {"`p.s` `value is not a `Vec``", error_text(m.get_value<std::vector<std::string>>("s"))},
      {"`p.absent` `" + std::string(kNoValue) + "`", error_text(m.get_value<uint32_t>("absent"))},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.got, r.error);
}

TEST(ContentMetadataTest, OptionalValues) {
  const Metadata md = sample();
  ContentMetadata m{"p", md};
  EXPECT_EQ(unwrap(m.get_option_value<std::string>("absent")), std::nullopt);
  EXPECT_EQ(unwrap(m.get_option_value<std::string>("s")), std::optional<std::string>("text"));
  EXPECT_EQ(error_text(m.get_option_value<std::string>("u8")), "`p.u8` `value is not a `String``");
}

TEST(ContentMetadataTest, RequiredKeysWarnOncePerMissingKeyThenFail) {
  const Metadata md = sample();
  ContentMetadata m{"p", md};
  corrin_test::LogCapture log("corrin_core::utils::gguf_metadata");
  std::array<std::string_view, 4> fields = {"u8", "one", "s", "two"};
  EXPECT_EQ(error_text(m.has_required_keys(fields)), "Tokenizer is missing required props");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1),
            "warning Expected GGUF metadata to have key: `p.one`");
  EXPECT_EQ(lines[1].substr(0, lines[1].find_last_not_of("\r\n") + 1),
            "warning Expected GGUF metadata to have key: `p.two`");
  std::array<std::string_view, 2> present = {"u8", "mixed"};
  EXPECT_TRUE(m.has_required_keys(present).has_value());
}

TEST(ContentMetadataTest, VerifyArch) {
  const Metadata md = sample();
  ContentMetadata m{"p", md};
  EXPECT_TRUE(m.verify_arch("Phi3").has_value());
  EXPECT_EQ(error_text(m.verify_arch("phi3")), "Expected `phi3` architecture, got `Phi3`.");
  const Metadata empty;
  EXPECT_EQ(error_text(ContentMetadata{"p", empty}.verify_arch("llama")), kNoValue);
  const Metadata number = {{"general.architecture", Value(uint32_t{1})}};
  EXPECT_EQ(error_text(ContentMetadata{"p", number}.verify_arch("llama")),
            "value is not a `String`");
}

Metadata config_md(std::string arch, std::vector<std::pair<std::string, Value>> kvs) {
  Metadata md{{"general.architecture", Value(arch)}};
  for (auto& [k, v] : kvs) md.insert_or_assign(arch + k, v);
  return md;
}

TEST(ContentConfigTest, ShapeAndDerivedHeadDimensions) {
  auto with_key_length = unwrap(ContentConfig::from_metadata(config_md(
      "llama", {{".context_length", Value(uint64_t{4096})},
                {".embedding_length", Value(uint32_t{4096})},
                {".attention.head_count", Value(uint32_t{32})},
                {".attention.head_count_kv", Value(uint8_t{8})},
                {".block_count", Value(uint32_t{28})},
                {".attention.key_length", Value(uint32_t{128})}})));
  EXPECT_EQ(with_key_length.max_seq_len(), 4096u);
  EXPECT_EQ(with_key_length.k_head_dim(), 128u);
  EXPECT_EQ(with_key_length.v_head_dim(), 128u);  // 4096 / 32
  EXPECT_EQ(with_key_length.num_kv_heads_for_layer(5), 8u);
  std::vector<std::size_t> topology(28);
  for (std::size_t i = 0; i < 28; ++i) topology[i] = i;
  EXPECT_EQ(with_key_length.kv_cache_topology(), topology);
  EXPECT_EQ(with_key_length.kv_cache_group_ids(), std::vector<std::size_t>{0});
  EXPECT_EQ(with_key_length.attention_layer_spec(), (AttentionLayerSpec{32, 8, 128, 128}));

  auto rounded = unwrap(ContentConfig::from_metadata(config_md(
      "llama", {{".context_length", Value(uint32_t{10})}, {".embedding_length", Value(uint32_t{2000})},
                {".attention.head_count", Value(uint32_t{3})},
                {".attention.head_count_kv", Value(uint32_t{1})},
                {".block_count", Value(uint32_t{1})}})));
  EXPECT_EQ(rounded.k_head_dim(), 666u);
  EXPECT_EQ(rounded.v_head_dim(), 666u);

  auto kv_elems = unwrap(ContentConfig::from_metadata(config_md(
      "MyArch", {{".context_length", Value(uint32_t{10})}, {".embedding_length", Value(uint32_t{1024})},
                 {".attention.head_count", Value(uint32_t{8})},
                 {".attention.head_count_kv", Value(uint32_t{8})},
                 {".block_count", Value(uint32_t{1})},
                 {".attention.key_length", Value(uint32_t{128})},
                 {".attention.value_length", Value(uint32_t{64})}})));
  EXPECT_EQ(kv_elems.kv_cache_elements_per_token(), 2048u);
}

TEST(ContentConfigTest, BadMetadataFailsNamingTheKey) {
  auto base = [] {
    return std::vector<std::pair<std::string, Value>>{
        {".context_length", Value(uint32_t{10})}, {".embedding_length", Value(uint32_t{64})},
        {".attention.head_count", Value(uint32_t{4})}, {".attention.head_count_kv", Value(uint32_t{2})},
        {".block_count", Value(uint32_t{2})}};
  };
  auto without = [&](const std::string& key) {
    auto kvs = base();
    std::erase_if(kvs, [&](const auto& kv) { return kv.first == key; });
    return kvs;
  };
  auto with = [&](const std::string& key, Value v) {
    auto kvs = base();
    kvs.emplace_back(key, std::move(v));
    return kvs;
  };
  struct Case {
    Metadata md;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {config_md("qwen2", without(".block_count")), "`qwen2.block_count`"},
      {config_md("qwen2", with(".context_length", Value(int32_t{4}))), "`qwen2.context_length`"},
      {config_md("qwen2", with(".attention.key_length", Value(1.0f))), "`qwen2.attention.key_length`"},
      {config_md("qwen2", with(".attention.head_count", Value(uint32_t{0}))),
       "qwen2.attention.head_count"},
      {config_md("Qwen2", base()) /* keys are sought as stored, then under Qwen2 */, ""},
      {Metadata{}, "`general.architecture`"},
  };
  for (const auto& c : cases) {
    auto r = ContentConfig::from_metadata(c.md);
    if (c.needle.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    std::string text = error_text(r);
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
  }
  // Mixed case is used as stored: a "Qwen2" file's keys under "qwen2" are not found.
  Metadata mixed = config_md("qwen2", base());
  mixed.insert_or_assign("general.architecture", Value("Qwen2"));
  EXPECT_NE(error_text(ContentConfig::from_metadata(mixed)).find("`Qwen2.context_length`"),
            std::string::npos);
}

class DeviceMapSizingTest : public corrin_test::TempDirTest {};

TEST_F(DeviceMapSizingTest, QwenSizesFromTheDirectory) {
  const auto s = files::kSmall;
  auto content = unwrap(files::open_files(dir_, {files::qwen2_file(s, files::q4k_mix, false)}));
  GgufDeviceMapLoaderInner sizing(content, gguf::GGUFArchitecture::Qwen2);

  const std::size_t h = s.hidden, kv = 128, ff = s.ff;
  auto q4k = [](std::size_t n) { return n / 256 * 144; };
  auto q6k = [](std::size_t n) { return n / 256 * 210; };
  const std::size_t layer = 2 * h * 4 /* norms as f32 */ + q4k(h * h) /* q */ + q4k(kv * h) /* k */ +
                            q6k(kv * h) /* v */ + q4k(h * h) /* output */ + q4k(ff * h) /* gate */ +
                            q4k(ff * h) /* up */ + q6k(h * ff) /* down */ +
                            (h + kv + kv) * 4 /* biases */;
  EXPECT_EQ(unwrap(sizing.layer_sizes_in_bytes()), std::vector<std::size_t>(s.layers, layer));
  // Tied embedding: counted as f32 and again at its stored size as the head.
  EXPECT_EQ(unwrap(sizing.non_mapped_size_in_bytes()),
            s.vocab * h * 4 + h * 4 + q6k(s.vocab * h));
  EXPECT_EQ(unwrap(sizing.num_layers()), s.layers);

  AutoDeviceMapParams text{AutoDeviceMapParams::Text{4096, 2}};
  EXPECT_EQ(unwrap(sizing.mapped_max_act_size_elems("", text)), 4u * 2 * 1024);
  AutoDeviceMapParams short_text{AutoDeviceMapParams::Text{512, 2}};
  EXPECT_EQ(unwrap(sizing.mapped_max_act_size_elems("", short_text)), 4u * 2 * 512);
  AutoDeviceMapParams mm{AutoDeviceMapParams::Multimodal{}};
  EXPECT_EQ(error_text(sizing.mapped_max_act_size_elems("", mm)),
            "Expected text AutoDeviceMapParams for this model!");
  EXPECT_EQ(unwrap(sizing.non_mapped_max_act_size_elems("", text)), 0u);
  auto shape = unwrap(sizing.model_config(""));
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->num_kv_heads(), 2u);
  EXPECT_EQ(shape->k_head_dim(), 64u);
  EXPECT_EQ(shape->num_layers(), s.layers);
}

TEST_F(DeviceMapSizingTest, LlamaExpertsAndSizingRules) {
  auto llama = [&](std::optional<uint32_t> experts, bool untied, Value block_count) {
    GgufWriter w;
    w.kv("general.architecture", Value("llama"));
    w.kv("llama.block_count", block_count);
    w.kv("llama.attention.head_count", Value(uint32_t{4}));
    if (experts) w.kv("llama.expert_count", Value(*experts));
    auto add = [&](GgmlDType t, const std::string& n, std::vector<uint64_t> d) {
      files::add_tensor(t, w, n, std::move(d));
    };
    add(GgmlDType::F16, "token_embd.weight", {16, 256});
    add(GgmlDType::F32, "output_norm.weight", {256});
    if (untied) add(GgmlDType::Q8_0, "output.weight", {16, 256});
    add(GgmlDType::F16, "blk.0.attn_norm.weight", {256});
    add(GgmlDType::F32, "blk.0.ffn_norm.weight", {256});
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up",
                          "ffn_down", "ffn_gate_inp"})
      add(GgmlDType::Q4K, std::string("blk.0.") + n + ".weight", {4, 256});
    for (int e = 0; e < 8; ++e)
      for (const char* n : {"ffn_gate", "ffn_down", "ffn_up"})
        add(GgmlDType::Q8_0, "blk.0." + std::string(n) + "." + std::to_string(e) + ".weight",
            {2, 32});
    return w.bytes();
  };
  const std::size_t norms = 256 * 4 * 2;  // the F16 norm counts 4 bytes per element too
  const std::size_t q4k = 4 * 144;
  const std::size_t expert = 2 * 34;

  struct Case {
    const char* name;
    std::optional<uint32_t> experts;
    std::size_t layer;
  };
  for (const auto& c : std::vector<Case>{
           {"no expert count", std::nullopt, norms + 7 * q4k},
           {"one expert", 1, norms + 7 * q4k},
           {"eight experts", 8, norms + 5 * q4k + 8 * 3 * expert},
       }) {
    SCOPED_TRACE(c.name);
    auto content = unwrap(files::open_files(dir_, {llama(c.experts, false, Value(uint32_t{3}))}));
    GgufDeviceMapLoaderInner sizing(content, gguf::GGUFArchitecture::Llama);
    EXPECT_EQ(unwrap(sizing.layer_sizes_in_bytes()), std::vector<std::size_t>(3, c.layer));
    EXPECT_EQ(unwrap(sizing.non_mapped_size_in_bytes()), 16 * 256 * 4 + 256 * 4 + 16 * 256 * 2);
  }

  auto untied = unwrap(files::open_files(dir_, {llama(std::nullopt, true, Value(uint32_t{0}))}));
  GgufDeviceMapLoaderInner untied_sizing(untied, gguf::GGUFArchitecture::Llama);
  EXPECT_EQ(unwrap(untied_sizing.non_mapped_size_in_bytes()), 16 * 256 * 4 + 256 * 4 + 16 * 8 * 34);
  EXPECT_TRUE(unwrap(untied_sizing.layer_sizes_in_bytes()).empty());

  auto wide = unwrap(files::open_files(dir_, {llama(std::nullopt, false, Value(uint64_t{3}))}));
  GgufDeviceMapLoaderInner wide_sizing(wide, gguf::GGUFArchitecture::Llama);
  EXPECT_FALSE(wide_sizing.num_layers().has_value());
  EXPECT_FALSE(wide_sizing.layer_sizes_in_bytes().has_value());

  // Architectures without rules, and missing tensors, are errors.
  GgufDeviceMapLoaderInner gpt2(untied, gguf::GGUFArchitecture::Gpt2);
  EXPECT_FALSE(gpt2.layer_sizes_in_bytes().has_value());
  EXPECT_FALSE(gpt2.non_mapped_size_in_bytes().has_value());
  GgufDeviceMapLoaderInner phi3(untied, gguf::GGUFArchitecture::Phi3);
  EXPECT_EQ(error_text(phi3.layer_sizes_in_bytes()),
            "Cannot find tensor info for blk.0.attn_qkv.weight");
}

}  // namespace
}  // namespace corrin_core::utils
