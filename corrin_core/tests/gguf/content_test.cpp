#include "gguf/content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "gguf/gguf.h"
#include "gguf_files.h"
#include "tessra_core/quantized/qtensor.h"
#include "utils/gguf_metadata.h"

namespace corrin_core::gguf {
namespace {

using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::GgmlDType;
using tessra_core::Shape;
using tessra_core::gguf_file::GgufWriter;
using tessra_core::gguf_file::Value;
namespace files = corrin_test::gguf_files;

class ContentTest : public corrin_test::TempDirTest {
 protected:
  Result<Content> open(const std::vector<std::vector<uint8_t>>& f) {
    return files::open_files(dir_, f);
  }
};

struct WeightCase {
  const char* name;
  files::ModelShape shape;
  std::function<GgmlDType(const std::string&)> types;
};

// Model files of both test shapes in every weight type open as one content:
// metadata read by type under the architecture's prefix, every tensor found
// with its shape and type, and read as a quantized tensor.
TEST_F(ContentTest, QwenFilesOfEveryWeightTypeOpenWithTypedMetadataAndTensors) {
  const std::vector<WeightCase> cases = {
      {"small F32", files::kSmall, files::all(GgmlDType::F32)},
      {"small F16", files::kSmall, files::all(GgmlDType::F16)},
      {"small Q8_0", files::kSmall, files::all(GgmlDType::Q8_0)},
      {"small Q4_K mix", files::kSmall, files::q4k_mix},
      {"tiny BF16", files::kTiny, files::all(GgmlDType::BF16)},
      {"tiny Q4_0", files::kTiny, files::all(GgmlDType::Q4_0)},
      {"tiny Q5_1", files::kTiny, files::all(GgmlDType::Q5_1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = unwrap(open({files::qwen2_file(c.shape, c.types)}));
    EXPECT_EQ(content.architecture(), GGUFArchitecture::Qwen2);

    utils::ContentMetadata md{to_string(content.architecture()), content.metadata()};
    EXPECT_EQ(unwrap(md.get_value<uint32_t>("embedding_length")), c.shape.hidden);
    EXPECT_EQ(unwrap(md.get_value<uint64_t>("context_length")), c.shape.ctx);
    EXPECT_EQ(unwrap(md.get_value<float>("rope.freq_base")), 1000000.0f);
    utils::ContentMetadata general{"general", content.metadata()};
    EXPECT_EQ(unwrap(general.get_value<std::string>("name")), "test");

    const uint64_t kv = c.shape.hidden / c.shape.heads * c.shape.kv_heads;
    struct Expect {
      std::string name;
      Shape shape;
    };
    for (const auto& e : std::vector<Expect>{
             {"token_embd.weight", Shape{c.shape.vocab, c.shape.hidden}},
             {"blk.1.attn_k.weight", Shape{kv, c.shape.hidden}},
             {"blk.0.ffn_down.weight", Shape{c.shape.hidden, c.shape.ff}},
             {"blk.1.attn_v.bias", Shape{kv}},
         }) {
      SCOPED_TRACE(e.name);
      ASSERT_TRUE(content.has_tensor(e.name));
      auto info = unwrap(content.tensor_info(e.name));
      EXPECT_EQ(info.shape, e.shape);
      auto expected_type = e.name.ends_with(".bias") ? GgmlDType::F32 : c.types(e.name);
      EXPECT_EQ(info.dtype, expected_type);
      auto t = unwrap(content.tensor(e.name, Device::cpu()));
      EXPECT_EQ(t.shape(), e.shape);
      EXPECT_EQ(t.dtype(), expected_type);
    }
    EXPECT_FALSE(content.has_tensor("output.weight"));
  }
}

TEST_F(ContentTest, MissingTensorIsNamed) {
  auto content = unwrap(open({files::qwen2_file(files::kTiny, files::all(GgmlDType::F16), false)}));
  EXPECT_EQ(error_text(content.tensor_info("blk.9.attn_q.weight")),
            "Cannot find tensor info for blk.9.attn_q.weight");
  EXPECT_EQ(error_text(content.tensor("output.weight", Device::cpu())),
            "Cannot find tensor info for output.weight");
}

// Shards: tensors are found in whichever file holds them; the first file
// that holds a name wins; metadata is merged with later files winning.
TEST_F(ContentTest, ShardsOpenAsOneContent) {
  GgufWriter a;
  a.kv("general.architecture", Value("qwen2"));
  a.kv("split.count", Value(uint16_t{2}));
  a.kv("shared", Value(uint32_t{1}));
  files::add_tensor(GgmlDType::F32, a, "a.weight", {4, 8});
  files::add_tensor(GgmlDType::F32, a, "both.weight", {2});
  GgufWriter b;
  b.kv("split.count", Value(uint16_t{2}));
  b.kv("shared", Value(uint32_t{2}));
  b.kv("only_b", Value("x"));
  files::add_tensor(GgmlDType::Q8_0, b, "b.weight", {2, 64});
  files::add_tensor(GgmlDType::F16, b, "both.weight", {3});

  corrin_test::LogCapture log("corrin_core::gguf::content");
  auto content = unwrap(open({a.bytes(), b.bytes()}));
  EXPECT_TRUE(log.has("info GGUF file has been split into 2 shards"));
  EXPECT_EQ(content.headers().size(), 2u);
  EXPECT_EQ(content.metadata().at("shared"), Value(uint32_t{2}));
  EXPECT_EQ(content.metadata().at("only_b"), Value("x"));
  EXPECT_EQ(content.headers()[0].metadata.at("shared"), Value(uint32_t{1}));

  EXPECT_EQ(unwrap(content.tensor("a.weight", Device::cpu())).shape(), Shape({4, 8}));
  auto b_tensor = unwrap(content.tensor("b.weight", Device::cpu()));
  EXPECT_EQ(b_tensor.dtype(), GgmlDType::Q8_0);
  EXPECT_EQ(unwrap(content.tensor_info("both.weight")).shape, Shape({2}));
  EXPECT_EQ(unwrap(content.tensor_info("both.weight")).dtype, GgmlDType::F32);
}

TEST_F(ContentTest, SplitCountRules) {
  auto with_split = [](std::optional<uint32_t> n) {
    std::vector<std::pair<std::string, Value>> kvs = {{"general.architecture", Value("llama")}};
    if (n) kvs.emplace_back("split.count", Value(*n));
    return files::metadata_file(kvs);
  };
  struct Case {
    const char* name;
    std::vector<std::optional<uint32_t>> counts;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"one file declaring 3", {3}, "Number of GGUF files does not match the number of splits, expected 3 files."},
      {"shards of 2 and 3", {2, 3},
       "GGUF files have differing `split.count` values: [2, 3]. Perhaps the GGUF files do not match?"},
      {"only one of two declares 2", {2, std::nullopt}, ""},
      {"none declares", {std::nullopt, std::nullopt, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> f;
    for (auto n : c.counts) f.push_back(with_split(n));
    auto r = open(f);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << r.error().message();
    else
      EXPECT_EQ(error_text(r), c.error);
  }
}

TEST_F(ContentTest, ArchitectureRules) {
  auto arch = [](Value v) { return files::metadata_file({{"general.architecture", std::move(v)}}); };
  auto none = files::metadata_file({{"general.name", Value("x")}});
  EXPECT_EQ(error_text(open({none})), "GGUF files must specify `general.architecture`");
  EXPECT_EQ(error_text(open({})), "GGUF files must specify `general.architecture`");
  EXPECT_EQ(error_text(open({arch(Value(uint32_t{2}))})),
            "Model metadata should have declared an architecture");
  EXPECT_EQ(error_text(open({arch(Value("bert"))})), "Unknown GGUF architecture `bert`");
  EXPECT_EQ(unwrap(open({arch(Value("Qwen2"))})).architecture(), GGUFArchitecture::Qwen2);
  // The last declaring file decides, and a bad declaration anywhere fails.
  EXPECT_EQ(unwrap(open({arch(Value("llama")), none, arch(Value("phi3"))})).architecture(),
            GGUFArchitecture::Phi3);
  EXPECT_EQ(error_text(open({arch(Value("bert")), arch(Value("llama"))})),
            "Unknown GGUF architecture `bert`");
}

TEST_F(ContentTest, UnreadableHeadersNameTheFile) {
  auto good = files::metadata_file({{"general.architecture", Value("llama")}});
  GgufWriter bad_type;
  bad_type.kv("general.architecture", Value("llama"));
  bad_type.tensor_entry("x", 1, {32}, 4, 0);  // type code 4 is not a known type
  auto bad_magic = good;
  bad_magic[0] = 'X';

  EXPECT_EQ(error_text(open({good, bad_type.bytes()})),
            "Critical failure loading model part 1\nVerify you are using a supported "
            "quantization type\nSupported types: F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, "
            "Q8_1, Q2K, Q3K, Q4K, Q5K, Q6K, Q8K\nTessra error: unknown dtype for tensor 4");
  std::string text = error_text(open({bad_magic, good}));
  EXPECT_TRUE(text.starts_with("Critical failure loading model part 0!\nCheck whether your "
                               "current quantization format is supported: unknown magic"))
      << text;
}

TEST_F(ContentTest, TensorPastTheEndOfItsFileIsRefusedBeforeReading) {
  GgufWriter w;
  w.kv("general.architecture", Value("llama"));
  w.tensor_entry("huge", 2, {4096, 4096}, 0, 0);  // 64 MiB of F32 that are not there
  w.tensor_entry("odd", 1, {33}, 8, 0);           // Q8_0 needs whole blocks of 32
  auto content = unwrap(open({w.bytes()}));
  std::string text = error_text(content.tensor("huge", Device::cpu()));
  EXPECT_TRUE(text.starts_with("tensor needs 67108864 bytes at offset ")) << text;
  EXPECT_TRUE(text.ends_with(" remaining in file")) << text;
  EXPECT_EQ(error_text(content.tensor("odd", Device::cpu())),
            "the number of elements 33 is not divisible by the block size 32");
}

TEST(GgufValueText, EveryKind) {
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value(uint8_t{200}), "200"},
      {Value(int8_t{-5}), "-5"},
      {Value(int64_t{-9000000000}), "-9000000000"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.0f), "1"},
      {Value(0.1f), "0.1"},
      {Value(1e-6f), "0.000001"},
      {Value(1000000.0f), "1000000"},
      {Value(2.5), "2.5"},
      {Value(true), "true"},
      {Value("text with, comma"), "text with, comma"},
      {Value(Value::Array{Value(uint32_t{1}), Value(uint32_t{2})}), "1, 2"},
      {Value(Value::Array{Value(Value::Array{Value("a"), Value("b")}), Value("c")}), "a, b, c"},
      {Value(Value::Array{}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gguf_value(c.value), c.text);
}

TEST_F(ContentTest, PrintMetadataLogsNonTokenizerKeysAndWritesTensorListInDebug) {
  auto content = unwrap(open({files::qwen2_file(files::kTiny, files::all(GgmlDType::Q8_0))}));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  corrin_test::LogCapture log("corrin_core::gguf::content");

  set_debug_enabled(false);
  ASSERT_TRUE(content.print_metadata().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "corrin_gguf_tensors.txt"));
  EXPECT_TRUE(log.has("debug Model config:"));
  EXPECT_TRUE(log.has("debug qwen2.block_count: 2"));
  EXPECT_TRUE(log.has("debug qwen2.rope.freq_base: 1000000"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("tokenizer"), std::string::npos) << line;

  set_debug_enabled(true);
  auto r = content.print_metadata();
  set_debug_enabled(false);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto list = nlohmann::json::parse(corrin_test::read_file(dir_ / "corrin_gguf_tensors.txt"));
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u + 12u * files::kTiny.layers);
  bool found = false;
  for (const auto& line : list)
    found |= line == "name = `blk.0.attn_k.weight`, shape = [32, 64], dtype = Q8_0";
  EXPECT_TRUE(found);
  EXPECT_TRUE(log.has(
      "info Debug is enabled, wrote the names and information about each tensor to "
      "`corrin_gguf_tensors.txt`."));
}

TEST(GgufDtypes, SupportedListInEnumerationOrder) {
  EXPECT_EQ(get_supported_gguf_dtypes(),
            "F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2K, Q3K, Q4K, Q5K, Q6K, Q8K");
}

TEST(GgufArchitecture, NamesAndParsing) {
  EXPECT_EQ(to_string(GGUFArchitecture::Qwen3MoE), "qwen3moe");
  EXPECT_EQ(debug_text(GGUFArchitecture::Qwen3MoE), "Qwen3MoE");
  EXPECT_EQ(to_string(GGUFArchitecture::Mistral3), "mistral3");
  EXPECT_EQ(unwrap(from_value("QWEN3MOE")), GGUFArchitecture::Qwen3MoE);
  EXPECT_EQ(unwrap(from_value("llama")), GGUFArchitecture::Llama);
  for (const char* bad : {"qwen3-moe", "", "llama "})
    EXPECT_EQ(error_text(from_value(bad)), "Unknown GGUF architecture `" + std::string(bad) + "`");
  for (std::size_t i = 0; i < kGGUFArchitectureCount; ++i) {
    auto a = static_cast<GGUFArchitecture>(i);
    EXPECT_EQ(unwrap(from_value(to_string(a))), a);
  }
}

}  // namespace
}  // namespace corrin_core::gguf
