// A scripted stand-in for a GGUF text model (it grows its cache like a real
// one and favours one scripted token per forward pass), the loader wired to
// build it for qwen2 files, and the tiny Qwen2-shaped files it loads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../gguf/gguf_files.h"
#include "kv_cache/either_cache.h"
#include "kv_cache/kv_cache.h"
#include "pipeline/gguf/gguf_loader.h"
#include "pipeline/gguf/gguf_pipeline.h"
#include "test_support.h"
#include "utils/gguf_metadata.h"

namespace corrin_core::pipeline::gguf_test {

using corrin_test::unwrap;

// What one forward pass was given.
struct ForwardCall {
  std::vector<std::size_t> input_dims;
  std::vector<std::size_t> seqlen_offsets;
  std::size_t context_lens = 0;
  bool paged = false;
  bool full_pass = false;
};

class FakeModel final : public GGUFTextModel {
 public:
  FakeModel(std::size_t layers, std::size_t vocab, std::size_t max_seq_len)
      : FakeModel(EitherCache::normal_cache(NormalCache::new_(layers, max_seq_len)), vocab,
                  max_seq_len) {}
  FakeModel(EitherCache cache, std::size_t vocab, std::size_t max_seq_len)
      : cache_(std::move(cache)), vocab_(vocab), max_seq_len_(max_seq_len) {}

  Device device() const override { return Device::cpu(); }
  EitherCache& cache() override { return cache_; }
  std::size_t max_seq_len() const override { return max_seq_len_; }

  Result<Tensor> forward(const GGUFForwardArgs& a) override {
    ForwardCall call;
    call.input_dims = a.input_ids->dims();
    call.seqlen_offsets.assign(a.seqlen_offsets.begin(), a.seqlen_offsets.end());
    call.context_lens = a.context_lens.size();
    call.paged = a.paged != nullptr;
    call.full_pass = a.input_ids_full != nullptr;
    calls.push_back(call);
    if (fail) return tl::unexpected(Error::msg("forward failed"));
    const std::size_t b = call.input_dims.at(0), t = call.input_dims.at(1);
    if (cache_.is_normal()) {
      // Every layer sees the new positions, as attention would store them.
      auto caches = cache_.normal();
      Tensor kv = TRY(Tensor::zeros(tessra_core::Shape{b, 1, t, 2}, tessra_core::DType::F32,
                                    Device::cpu()));
      for (KvCache& c : caches->caches) TRY(c.append(kv, kv));
    }
    const uint32_t tok = script.empty() ? 0 : script[std::min(next, script.size() - 1)];
    ++next;
    tessra_core::Vec<float> v(b * vocab_, 0.0f);
    for (std::size_t i = 0; i < b; ++i) v[i * vocab_ + tok] = 10.0f;
    return Tensor::from_vec(std::move(v), tessra_core::Shape{b, 1, vocab_}, Device::cpu());
  }

  // The cache length of layer 0 as the model holds it now.
  std::size_t cached_len() { return cache_.normal()->caches.at(0).current_seq_len(); }

  std::vector<uint32_t> script;  // the token favoured by each pass (the last repeats)
  std::size_t next = 0;
  bool fail = false;
  std::vector<ForwardCall> calls;

 private:
  EitherCache cache_;
  std::size_t vocab_;
  std::size_t max_seq_len_;
};

// Builds a FakeModel for qwen2 files, shaped by the file's metadata; records
// whether it was handed plain parameters.
inline std::shared_ptr<const GGUFModelBuilders> fake_qwen_builders(int* built = nullptr) {
  auto b = std::make_shared<GGUFModelBuilders>();
  (*b)[GGUFPipeline::Model::Variant::Qwen] =
      [built](utils::ModelParams<utils::ParamsGGUF> params)
      -> Result<std::unique_ptr<GGUFTextModel>> {
    auto* plain = std::get_if<utils::ModelParams<utils::ParamsGGUF>::Plain>(&params.value);
    if (plain == nullptr) return tl::unexpected(Error::msg("adapter parameters"));
    const auto& content = plain->config.quant_params.content;
    const utils::ContentConfig shape = TRY(utils::ContentConfig::from_content(content));
    const auto vocab = TRY(content.tensor_info("token_embd.weight")).shape.dims().front();
    if (built) ++*built;
    return std::unique_ptr<GGUFTextModel>(
        std::make_unique<FakeModel>(shape.num_layers(), vocab, shape.max_seq_len()));
  };
  return b;
}

inline GGUFLoaderSettings qwen_settings(std::string quantized_model_id,
                                        std::vector<std::string> files) {
  GGUFLoaderSettings s;
  s.quantized_model_id = std::move(quantized_model_id);
  s.quantized_filenames = std::move(files);
  return s;
}

inline LocalModelPaths gguf_paths(std::vector<std::filesystem::path> files) {
  LocalModelPaths p;
  p.filenames = std::move(files);
  return p;
}

inline DeviceMapSetting no_mapping() { return DeviceMapSetting{DeviceMapMetadata{}}; }

// The pipeline behind a loaded handle.
inline GGUFPipeline& as_gguf(const SharedPipeline& p) {
  return dynamic_cast<GGUFPipeline&>(*p->lock());
}
inline FakeModel& fake_of(GGUFPipeline& p) { return dynamic_cast<FakeModel&>(*p.model().weights); }

}  // namespace corrin_core::pipeline::gguf_test

namespace corrin_core::pipeline::gguf_test {

namespace gf = corrin_test::gguf_files;
using KeyValues = std::vector<std::pair<std::string, gf::Value>>;

// The metadata of a tiny qwen2 file with its tokenizer and template.
inline KeyValues tiny_metadata(const gf::ModelShape& s = gf::kTiny) {
  const gf::Vocab v = gf::byte_level_vocab(s.vocab);
  return {
      {"general.architecture", gf::Value("qwen2")},
      {"general.name", gf::Value("test")},
      {"general.alignment", gf::Value(uint32_t{32})},
      {"qwen2.context_length", gf::Value(s.ctx)},
      {"qwen2.embedding_length", gf::Value(s.hidden)},
      {"qwen2.block_count", gf::Value(s.layers)},
      {"qwen2.feed_forward_length", gf::Value(s.ff)},
      {"qwen2.attention.head_count", gf::Value(s.heads)},
      {"qwen2.attention.head_count_kv", gf::Value(s.kv_heads)},
      {"qwen2.rope.freq_base", gf::Value(1000000.0f)},
      {"qwen2.attention.layer_norm_rms_epsilon", gf::Value(1e-6f)},
      {"tokenizer.ggml.model", gf::Value("gpt2")},
      {"tokenizer.ggml.pre", gf::Value("qwen2")},
      {"tokenizer.ggml.tokens", gf::str_array(v.tokens)},
      {"tokenizer.ggml.token_type", gf::i32_array(v.types)},
      {"tokenizer.ggml.merges", gf::str_array(v.merges)},
      {"tokenizer.ggml.eos_token_id", gf::Value(v.eos)},
      {"tokenizer.ggml.bos_token_id", gf::Value(v.bos)},
      {"tokenizer.chat_template", gf::Value(gf::kChatMl)},
  };
}

inline void set_key(KeyValues& kv, const std::string& key, std::optional<gf::Value> value) {
  auto it = std::find_if(kv.begin(), kv.end(), [&](const auto& e) { return e.first == key; });
  if (it != kv.end()) kv.erase(it);
  if (value) kv.emplace_back(key, std::move(*value));
}

// A tiny qwen2 model file with this metadata and matrices in `matrix_type`.
inline std::vector<uint8_t> tiny_file(
    const KeyValues& kv,
    const std::function<tessra_core::GgmlDType(const std::string&)>& matrix_type = gf::q4k_mix) {
  gf::GgufWriter w;
  for (const auto& [k, v] : kv) w.kv(k, v);
  gf::add_qwen2_tensors(w, gf::kTiny, matrix_type);
  return w.bytes();
}

inline std::filesystem::path write_gguf(const std::filesystem::path& path,
                                        const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  tessra_core::gguf_file::write_file(path, bytes);
  return path;
}

}  // namespace corrin_core::pipeline::gguf_test
