#include "models/quantized_qwen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "device_map/mappers.h"
#include "models/qwen2_files.h"
#include "utils/progress.h"

namespace {

namespace qf = corrin_test::qwen2_files;
namespace gf = corrin_test::gguf_files;
using corrin_core::DummyDeviceMapper;
using corrin_core::models::quantized_qwen::ModelWeights;
using corrin_core::utils::AttentionImplementation;
using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::DType;
using tessra_core::GgmlDType;
using tessra_core::Tensor;
using tessra_core::gguf_file::GgufWriter;
using tessra_core::gguf_file::Value;

// Small enough for a fast plain reference, wide enough for the 256-value
// blocks of the K formats.
constexpr qf::Shape kShape{256, 2, 4, 2, 512, 384};

class QuantizedQwenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quantized_qwen_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  tessra_core::Result<ModelWeights> load(
      const std::vector<uint8_t>& bytes,
      AttentionImplementation attention = AttentionImplementation::Eager) {
    corrin_core::SilentLoadGuard quiet;
    auto content = TRY(gf::open_files(dir_, {bytes}));
    return ModelWeights::from_gguf(std::move(content), Device::cpu(),
                                   std::make_unique<DummyDeviceMapper>(Device::cpu()), attention,
                                   DType::F32);
  }

  std::filesystem::path dir_;
};

Tensor ids_tensor(const std::vector<std::vector<uint32_t>>& rows) {
  std::vector<uint32_t> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return unwrap(Tensor::from_slice(std::span<const uint32_t>(flat),
                                   tessra_core::Shape{rows.size(), rows[0].size()},
                                   Device::cpu()));
}

// (batch, positions, vocab) as host rows.
std::vector<std::vector<std::vector<float>>> host3(const Tensor& t) {
  auto dims = t.dims();
  EXPECT_EQ(dims.size(), 3u);
  auto flat = unwrap(unwrap(unwrap(t.to_dtype(DType::F32)).flatten_all()).to_vec1<float>());
  std::vector<std::vector<std::vector<float>>> out(dims[0]);
  for (std::size_t b = 0; b < dims[0]; ++b)
    for (std::size_t p = 0; p < dims[1]; ++p) {
      auto it = flat.begin() + (b * dims[1] + p) * dims[2];
      out[b].emplace_back(it, it + dims[2]);
    }
  return out;
}

// The largest difference relative to the largest magnitude of `want`.
double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
  EXPECT_EQ(got.size(), want.size());
  double diff = 0, scale = 1e-6;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    diff = std::max(diff, std::abs(double(got[i]) - want[i]));
    scale = std::max(scale, std::abs(double(want[i])));
  }
  return diff / scale;
}

std::size_t argmax(const std::vector<float>& v) {
  return std::max_element(v.begin(), v.end()) - v.begin();
}

void reset_cache(const ModelWeights& m) {
  auto guard = m.cache.normal();
  for (auto& c : guard->caches) c.reset();
}

// ---- Logits against the plain reference ----

struct ReferenceCase {
  const char* name;
  qf::Options options;
  std::vector<std::vector<uint32_t>> prompts;  // one per sequence, equal lengths
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class ReferenceTest : public QuantizedQwenTest,
                      public ::testing::WithParamInterface<ReferenceCase> {};

// Keys and values may be stored as F16 in the cache on this processor, and
// the attention kernels accumulate in f32: 2e-3 of the largest logit covers
// both, while a wrong rotation, mask, head grouping, bias or norm moves
// logits by tens of percent.
constexpr double kReferenceTolerance = 2e-3;

TEST_P(ReferenceTest, LogitsMatchThePlainForwardPass) {
  const auto& c = GetParam();
  auto model_desc = qf::build(kShape, c.options);
  auto model = unwrap(load(model_desc.bytes));
  const std::size_t s = c.prompts[0].size();
  std::vector<std::size_t> offsets(c.prompts.size(), 0);
  corrin_core::pipeline::ContextLens lens(c.prompts.size(), {0, s});
  auto logits = host3(unwrap(model.forward(ids_tensor(c.prompts), offsets, lens)));
  ASSERT_EQ(logits.size(), c.prompts.size());
  for (std::size_t b = 0; b < c.prompts.size(); ++b) {
    auto want = qf::reference_logits(model_desc, c.prompts[b]);
    ASSERT_EQ(logits[b].size(), s);
    for (std::size_t t = 0; t < s; ++t) {
      EXPECT_LT(relative_error(logits[b][t], want[t]), kReferenceTolerance)
          << "sequence " << b << " position " << t;
      EXPECT_EQ(argmax(logits[b][t]), argmax(want[t]));
    }
  }
}

qf::Options opts(bool tied, bool biases, bool head_norms, std::string arch = "qwen2") {
  qf::Options o;
  o.tied = tied;
  o.biases = biases;
  o.head_norms = head_norms;
  o.arch = std::move(arch);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Qwen2, ReferenceTest,
    ::testing::Values(
        ReferenceCase{"TiedHeadBatchOfTwo", opts(true, true, false),
                      {{1, 17, 300, 42, 42, 7, 99}, {5, 5, 200, 383, 0, 12, 64}}},
        ReferenceCase{"OwnOutputHead", opts(false, true, false), {{3, 1, 4, 1, 5, 9, 2, 6}}},
        ReferenceCase{"NoAttentionBiases", opts(true, false, false), {{10, 20, 30, 40}}},
        ReferenceCase{"OneTokenPrompt", opts(true, true, false), {{77}}},
        ReferenceCase{"Qwen3TaggedWithHeadNorms", opts(true, true, true, "qwen3"),
                      {{8, 9, 10, 11, 12}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Incremental decoding ----

TEST_F(QuantizedQwenTest, DecodingThroughTheCacheEqualsFullRecomputation) {
  auto desc = qf::build(kShape, opts(true, true, false));
  auto model = unwrap(load(desc.bytes));
  const std::vector<std::vector<uint32_t>> seqs = {{11, 250, 3, 3, 90, 14, 1, 200},
                                                   {40, 41, 42, 43, 44, 45, 46, 47}};
  const std::size_t prompt = 5;

  // Prompt, then one token per step through the cache.
  std::vector<std::vector<std::vector<float>>> stepped(2);
  {
    std::vector<std::vector<uint32_t>> p = {
        {seqs[0].begin(), seqs[0].begin() + prompt}, {seqs[1].begin(), seqs[1].begin() + prompt}};
    std::vector<std::size_t> offsets = {0, 0};
    auto out = host3(unwrap(model.forward(ids_tensor(p), offsets, {{prompt - 1, 1}, {prompt - 1, 1}})));
    for (int b = 0; b < 2; ++b) stepped[b].push_back(out[b][0]);
  }
  for (std::size_t t = prompt; t < seqs[0].size(); ++t) {
    std::vector<std::size_t> offsets = {t, t};
    auto out = host3(
        unwrap(model.forward(ids_tensor({{seqs[0][t]}, {seqs[1][t]}}), offsets, {{0, 1}, {0, 1}})));
    for (int b = 0; b < 2; ++b) stepped[b].push_back(out[b][0]);
  }
  EXPECT_EQ(model.cache.normal()->caches[0].current_seq_len(), seqs[0].size());

  // The whole sequence at once on an emptied cache.
  reset_cache(model);
  const std::size_t n = seqs[0].size();
  std::vector<std::size_t> offsets = {0, 0};
  auto full = host3(unwrap(model.forward(ids_tensor(seqs), offsets, {{0, n}, {0, n}})));
  for (int b = 0; b < 2; ++b)
    for (std::size_t t = prompt - 1; t < n; ++t) {
      // Both roads read the same cached keys; only the kernels' summation
      // order differs.
      EXPECT_LT(relative_error(stepped[b][t - (prompt - 1)], full[b][t]), 1e-4)
          << "sequence " << b << " position " << t;
    }
}

// ---- Quantized files against their dequantized twins ----

struct QuantCase {
  const char* name;
  GgmlDType type;
  // The products quantize activations to 8 bits per block, so logits move by
  // up to about 3% of their largest magnitude here; a misread block layout
  // moves them by the whole range.
  double tolerance;
};

void PrintTo(const QuantCase& c, std::ostream* os) { *os << c.name; }

class QuantizedTwinTest : public QuantizedQwenTest,
                          public ::testing::WithParamInterface<QuantCase> {};

TEST_P(QuantizedTwinTest, LogitsAgreeWithTheDequantizedTwin) {
  const auto& c = GetParam();
  qf::Options o = opts(false, true, false);
  o.matrix_type = [t = c.type](const std::string&) { return t; };
  auto desc = qf::build(kShape, o);
  auto quant = unwrap(load(desc.bytes));
  auto twin = unwrap(load(desc.twin_bytes));
  EXPECT_EQ(quant.layers()[0].attn_q->get_qtensor() ? quant.layers()[0].attn_q->get_qtensor()->dtype()
                                                    : GgmlDType::F32,
            c.type);

  const std::vector<std::vector<uint32_t>> prompt = {{9, 100, 200, 300, 7, 8}};
  std::vector<std::size_t> offsets = {0};
  auto a = host3(unwrap(quant.forward(ids_tensor(prompt), offsets, {{0, 6}})));
  auto b = host3(unwrap(twin.forward(ids_tensor(prompt), offsets, {{0, 6}})));
  for (std::size_t t = 0; t < 6; ++t)
    EXPECT_LT(relative_error(a[0][t], b[0][t]), c.tolerance) << "position " << t;
  // One decode step on top of the cached prompt.
  offsets = {6};
  auto da = host3(unwrap(quant.forward(ids_tensor({{55}}), offsets, {{0, 1}})));
  auto db = host3(unwrap(twin.forward(ids_tensor({{55}}), offsets, {{0, 1}})));
  EXPECT_LT(relative_error(da[0][0], db[0][0]), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, QuantizedTwinTest,
                         ::testing::Values(QuantCase{"Q8_0", GgmlDType::Q8_0, 5e-2},
                                           QuantCase{"Q4K", GgmlDType::Q4K, 5e-2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Construction ----

// A qwen2 file of the tiny shape (noise weights) with the metadata edited.
std::vector<uint8_t> tiny_file(const std::map<std::string, std::optional<Value>>& edits,
                               const std::function<bool(const std::string&)>& keep_tensor =
                                   [](const std::string&) { return true; }) {
  GgufWriter w;
  std::map<std::string, Value> kvs = {
      {"general.architecture", Value("qwen2")},
      {"qwen2.context_length", Value(gf::kTiny.ctx)},
      {"qwen2.embedding_length", Value(gf::kTiny.hidden)},
      {"qwen2.block_count", Value(gf::kTiny.layers)},
      {"qwen2.attention.head_count", Value(gf::kTiny.heads)},
      {"qwen2.attention.head_count_kv", Value(gf::kTiny.kv_heads)},
      {"qwen2.rope.freq_base", Value(1000000.0f)},
      {"qwen2.attention.layer_norm_rms_epsilon", Value(1e-6f)}};
  for (const auto& [k, v] : edits) {
    if (v)
      kvs.insert_or_assign(k, *v);
    else
      kvs.erase(k);
  }
  for (const auto& [k, v] : kvs) w.kv(k, v);
  // The usual qwen2 tensors (noise F32) less the ones the test drops, plus a
  // lone query norm in every block.
  const auto& s = gf::kTiny;
  const uint64_t kv = uint64_t{s.hidden} / s.heads * s.kv_heads;
  auto add = [&](const std::string& name, std::vector<uint64_t> dims) {
    if (keep_tensor(name)) gf::add_tensor(GgmlDType::F32, w, name, std::move(dims));
  };
  add("token_embd.weight", {s.vocab, s.hidden});
  add("output_norm.weight", {s.hidden});
  for (uint32_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    add(p + "attn_norm.weight", {s.hidden});
    add(p + "attn_q.weight", {s.hidden, s.hidden});
    add(p + "attn_q.bias", {s.hidden});
    add(p + "attn_k.weight", {kv, s.hidden});
    add(p + "attn_k.bias", {kv});
    add(p + "attn_v.weight", {kv, s.hidden});
    add(p + "attn_v.bias", {kv});
    add(p + "attn_output.weight", {s.hidden, s.hidden});
    add(p + "ffn_norm.weight", {s.hidden});
    add(p + "ffn_gate.weight", {s.ff, s.hidden});
    add(p + "ffn_up.weight", {s.ff, s.hidden});
    add(p + "ffn_down.weight", {s.hidden, s.ff});
    add(p + "attn_q_norm.weight", {s.hidden / s.heads});
  }
  return w.bytes();
}

struct LoadCase {
  const char* name;
  std::map<std::string, std::optional<Value>> edits;
  std::size_t max_seq_len;
  std::size_t head_dim;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTest : public QuantizedQwenTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, ReadsDimensionsAndDefaults) {
  const auto& c = GetParam();
  auto m = unwrap(load(tiny_file(c.edits)));
  EXPECT_EQ(m.max_seq_len(), c.max_seq_len);
  ASSERT_EQ(m.num_layers(), gf::kTiny.layers);
  EXPECT_EQ(m.layers()[0].head_dim, c.head_dim);
  EXPECT_EQ(m.layers()[0].n_head, gf::kTiny.heads);
  EXPECT_EQ(m.layers()[0].n_kv_head, gf::kTiny.kv_heads);
  EXPECT_EQ(m.layers()[0].sdpa_params.n_kv_groups, 2u);
  EXPECT_FLOAT_EQ(m.layers()[0].sdpa_params.softmax_scale,
                  1.0f / std::sqrt(static_cast<float>(c.head_dim)));
  // Every block lies on the one CPU: one rotary table for all.
  EXPECT_EQ(m.layers()[0].rotary, m.layers()[1].rotary);
  // The tied head multiplies by the token embedding, still as a file tensor.
  EXPECT_EQ(unwrap(m.output()->dequantize_w()).dims(),
            (std::vector<std::size_t>{gf::kTiny.vocab, gf::kTiny.hidden}));
  // A block holding only the query norm gets neither per-head norm.
  EXPECT_FALSE(m.layers()[0].q_norm.has_value());
  EXPECT_FALSE(m.layers()[0].k_norm.has_value());
  // Biases are present in these files.
  EXPECT_TRUE(m.layers()[0].attn_q->has_bias());
  EXPECT_FALSE(m.layers()[0].attn_output->has_bias());
  EXPECT_TRUE(m.cache.is_normal());
  EXPECT_EQ(m.cache.normal()->caches.size(), gf::kTiny.layers);
}

INSTANTIATE_TEST_SUITE_P(
    Metadata, LoadTest,
    ::testing::Values(
        LoadCase{"AsWritten", {}, gf::kTiny.ctx, 16},
        LoadCase{"NoContextLength", {{"qwen2.context_length", std::nullopt}}, 4096, 16},
        LoadCase{"ContextLengthU64", {{"qwen2.context_length", Value(uint64_t{8192})}}, 8192, 16},
        LoadCase{"ContextLengthU16", {{"qwen2.context_length", Value(uint16_t{1024})}}, 1024, 16},
        LoadCase{"ExplicitHeadWidths",
                 {{"qwen2.attention.key_length", Value(uint32_t{16})},
                  {"qwen2.attention.value_length", Value(uint32_t{16})}},
                 gf::kTiny.ctx,
                 16},
        LoadCase{"HeadWidthOfWrongTypeDefaults",
                 {{"qwen2.attention.key_length", Value(uint64_t{99})},
                  {"qwen2.attention.value_length", Value(uint64_t{99})}},
                 gf::kTiny.ctx,
                 16}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::map<std::string, std::optional<Value>> edits;
  std::string missing_tensor;  // "" keeps every tensor
  std::string message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class LoadFailureTest : public QuantizedQwenTest,
                        public ::testing::WithParamInterface<FailCase> {};

TEST_P(LoadFailureTest, FailsWithItsMessage) {
  const auto& c = GetParam();
  auto bytes = tiny_file(c.edits, [&](const std::string& n) { return n != c.missing_tensor; });
  EXPECT_EQ(error_text(load(bytes)), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, LoadFailureTest,
    ::testing::Values(
        FailCase{"LlamaFile",
                 {{"general.architecture", Value("llama")}, {"llama.block_count", Value(uint32_t{2})}},
                 "",
                 "Expected `[\"qwen2\", \"qwen3\"]` architecture, got `llama`."},
        FailCase{"MissingKey",
                 {{"qwen2.attention.head_count_kv", std::nullopt}},
                 "",
                 "Tokenizer is missing required props"},
        FailCase{"BlockCountU64",
                 {{"qwen2.block_count", Value(uint64_t{2})}},
                 "",
                 "`qwen2.block_count` `value is not a `u32``"},
        FailCase{"ZeroHeads",
                 {{"qwen2.attention.head_count", Value(uint32_t{0})}},
                 "",
                 "`qwen2.attention.head_count` and `qwen2.attention.head_count_kv` must not be 0"},
        FailCase{"UnequalHeadWidths",
                 {{"qwen2.attention.key_length", Value(uint32_t{16})},
                  {"qwen2.attention.value_length", Value(uint32_t{8})}},
                 "",
                 "Expected key_length == value_length, got 16 != 8"},
        FailCase{"MissingBlockTensor", {}, "blk.1.ffn_up.weight",
                 "Cannot find tensor info for blk.1.ffn_up.weight"},
        FailCase{"MissingEmbedding", {}, "token_embd.weight",
                 "Cannot find tensor info for token_embd.weight"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyQwenArch, AcceptsOnlyTheListedTextArchitectures) {
  using corrin_core::models::quantized_qwen::kAcceptedArchs;
  using corrin_core::models::quantized_qwen::verify_qwen_arch;
  corrin_core::gguf::Metadata md;
  EXPECT_EQ(error_text(verify_qwen_arch(md, kAcceptedArchs)),
            "Expected `Option<gguf_file::Value>` to contain a value");
  md.insert_or_assign("general.architecture", Value(uint32_t{2}));
  EXPECT_EQ(error_text(verify_qwen_arch(md, kAcceptedArchs)), "value is not a `String`");
  md.insert_or_assign("general.architecture", Value("Qwen2"));
  EXPECT_EQ(error_text(verify_qwen_arch(md, kAcceptedArchs)),
            "Expected `[\"qwen2\", \"qwen3\"]` architecture, got `Qwen2`.");
  for (const char* arch : {"qwen2", "qwen3"}) {
    md.insert_or_assign("general.architecture", Value(arch));
    EXPECT_EQ(unwrap(verify_qwen_arch(md, kAcceptedArchs)), arch);
  }
}

TEST_F(QuantizedQwenTest, PagedAttentionIsRefusedOnThisBuild) {
  EXPECT_EQ(error_text(load(tiny_file({}), AttentionImplementation::PagedAttention)),
            "Paged attention requires the CUDA or Metal feature flags.");
}

TEST_F(QuantizedQwenTest, LoaderHandOverAcceptsOnlyPlainParameters) {
  using corrin_core::utils::Config;
  using corrin_core::utils::ModelParams;
  using corrin_core::utils::ParamsGGUF;
  corrin_core::SilentLoadGuard quiet;
  auto make = [&] {
    return ParamsGGUF{unwrap(gf::open_files(dir_, {tiny_file({})})), Device::cpu(),
                      std::make_unique<DummyDeviceMapper>(Device::cpu()),
                      AttentionImplementation::Eager, DType::F32};
  };
  auto plain = ModelParams<ParamsGGUF>::from_config(Config<ParamsGGUF>{make(), nullptr});
  auto m = unwrap(ModelWeights::try_from(std::move(plain)));
  EXPECT_EQ(m.num_layers(), gf::kTiny.layers);

  ModelParams<ParamsGGUF> adapted{
      ModelParams<ParamsGGUF>::WithAdapter{Config<ParamsGGUF>{make(), nullptr}}};
  EXPECT_EQ(error_text(ModelWeights::try_from(std::move(adapted))), "`Config` should be GGUF Quantized");
}

}  // namespace
