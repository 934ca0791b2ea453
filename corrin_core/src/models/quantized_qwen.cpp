#include "models/quantized_qwen.h"

#include <cmath>
#include <utility>

#include "attention/attention_mask.h"
#include "attention/sdpa.h"
#include "kv_cache/kv_cache.h"
#include "utils/progress.h"

namespace corrin_core::models::quantized_qwen {

namespace {

constexpr std::string_view kNoValue = "Expected `Option<gguf_file::Value>` to contain a value";

Error message_error(const Error& e) { return Error::msg(e.message()); }

std::string accepted_list_text(std::span<const std::string_view> accepted) {
  std::string out = "[";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += accepted[i];
    out += '"';
  }
  out += ']';
  return out;
}

// The tensors of one block, in the order they are read.
struct BlockTensors {
  QTensor attn_q, attn_k, attn_v;
  std::optional<QTensor> q_bias, k_bias, v_bias;
  QTensor attn_output, ffn_gate, ffn_down, ffn_up;
  std::optional<QTensor> q_norm, k_norm;
  QTensor attn_norm, ffn_norm;
};

Result<BlockTensors> read_block(const gguf::Content& content, std::size_t i, Device dev) {
  auto req = [&](std::string_view name) { return content.tensor(block_tensor_name(i, name), dev); };
  auto opt = [&](std::string_view name) {
    return read_optional(content, block_tensor_name(i, name), dev);
  };
  QTensor q = TRY(req("attn_q.weight"));
  QTensor k = TRY(req("attn_k.weight"));
  QTensor v = TRY(req("attn_v.weight"));
  auto qb = opt("attn_q.bias");
  auto kb = opt("attn_k.bias");
  auto vb = opt("attn_v.bias");
  QTensor o = TRY(req("attn_output.weight"));
  QTensor gate = TRY(req("ffn_gate.weight"));
  QTensor down = TRY(req("ffn_down.weight"));
  QTensor up = TRY(req("ffn_up.weight"));
  auto qn = opt("attn_q_norm.weight");
  auto kn = opt("attn_k_norm.weight");
  QTensor attn_norm = TRY(req("attn_norm.weight"));
  QTensor ffn_norm = TRY(req("ffn_norm.weight"));
  return BlockTensors{std::move(q),    std::move(k),    std::move(v),         std::move(qb),
                      std::move(kb),   std::move(vb),   std::move(o),         std::move(gate),
                      std::move(down), std::move(up),   std::move(qn),        std::move(kn),
                      std::move(attn_norm), std::move(ffn_norm)};
}

Result<std::optional<Tensor>> dequantized_bias(const std::optional<QTensor>& b, Device dev) {
  if (!b) return std::optional<Tensor>();
  return std::optional<Tensor>(TRY(b->dequantize(dev)));
}

attention::AttentionMask sdpa_mask(const AttentionMask& mask) {
  if (const Tensor* t = mask.tensor()) return attention::AttentionMask::custom(*t);
  return attention::AttentionMask::none();
}

}  // namespace

Result<std::string> verify_qwen_arch(const gguf::Metadata& metadata,
                                     std::span<const std::string_view> accepted) {
  auto it = metadata.find("general.architecture");
  if (it == metadata.end()) return tl::unexpected(Error::msg(std::string(kNoValue)));
  auto arch = utils::TryFromValue<std::string>::try_from_value(it->second);
  if (!arch) return tl::unexpected(message_error(arch.error()));
  for (auto name : accepted)
    if (*arch == name) return std::move(*arch);
  return tl::unexpected(Error::msg("Expected `" + accepted_list_text(accepted) +
                                   "` architecture, got `" + *arch + "`."));
}

Result<PropsGGUF> PropsGGUF::try_from(const utils::ContentMetadata& c) {
  TRY(verify_qwen_arch(c.metadata, kAcceptedArchs));
  static constexpr std::string_view kRequired[] = {
      "attention.head_count", "attention.head_count_kv", "block_count", "embedding_length",
      "attention.layer_norm_rms_epsilon"};
  TRY(c.has_required_keys(kRequired));

  PropsGGUF p;
  p.embedding_length = TRY(c.get_value<uint32_t>("embedding_length"));
  p.head_count = TRY(c.get_value<uint32_t>("attention.head_count"));
  p.head_count_kv = TRY(c.get_value<uint32_t>("attention.head_count_kv"));
  p.block_count = TRY(c.get_value<uint32_t>("block_count"));
  p.rms_norm_eps = TRY(c.get_value<float>("attention.layer_norm_rms_epsilon"));
  // Both head counts divide below; a file claiming none is malformed.
  if (p.head_count == 0 || p.head_count_kv == 0)
    return tl::unexpected(Error::msg("`" + c.key("attention.head_count") + "` and `" +
                                     c.key("attention.head_count_kv") + "` must not be 0"));

  auto ctx = c.get_value<uint64_t>("context_length");
  p.context_length = ctx ? static_cast<std::size_t>(*ctx) : 4096;
  auto base = c.get_value<float>("rope.freq_base");
  p.rope_freq_base = base ? *base : 10000.0f;
  const uint32_t per_head =
      static_cast<uint32_t>(p.embedding_length) / static_cast<uint32_t>(p.head_count);
  auto kl = c.get_value<uint32_t>("attention.key_length");
  p.key_length = kl ? *kl : per_head;
  auto vl = c.get_value<uint32_t>("attention.value_length");
  p.value_length = vl ? *vl : per_head;
  return p;
}

Result<ModelWeights> ModelWeights::try_from(utils::ModelParams<utils::ParamsGGUF> params) {
  return utils::plain_model_from<ModelWeights>(std::move(params));
}

Result<ModelWeights> ModelWeights::from_gguf(gguf::Content content, const Device& device,
                                             std::unique_ptr<DeviceMapper> mapper,
                                             utils::AttentionImplementation attention_mechanism,
                                             DType dtype) {
  const std::string arch = TRY(verify_qwen_arch(content.metadata(), kAcceptedArchs));
  auto props_r = PropsGGUF::try_from(utils::ContentMetadata{arch, content.metadata()});
  if (!props_r) return tl::unexpected(message_error(props_r.error()));
  const PropsGGUF p = *props_r;

  QTensor embd_q = TRY(content.tensor(kTokenEmbd, device));
  Tensor embd = TRY(embd_q.dequantize(device));
  QTensor norm_q = TRY(content.tensor(kOutputNorm, device));
  QRmsNorm final_norm = TRY(gguf_rms_norm(norm_q, p.rms_norm_eps));
  QTensor output_q = TRY(read_output_head(content, device));

  if (p.key_length != p.value_length)
    return tl::unexpected(Error::msg("Expected key_length == value_length, got " +
                                     std::to_string(p.key_length) +
                                     " != " + std::to_string(p.value_length)));
  const std::size_t head_dim = p.value_length;
  std::vector<LayerWeights> layers;
  layers.reserve(p.block_count);

  const DeviceMapper* m = mapper.get();
  auto rotary = TRY(RotaryTables::build(
      p.block_count, m, device,
      [&](Device d) -> Result<std::shared_ptr<const RotaryEmbedding>> {
        return RotaryEmbedding::create(p.rope_freq_base, head_dim, p.context_length, d, true,
                                       DType::F32);
      }));

  const float softmax_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  auto display = new_multi_progress();
  for (std::size_t i : NiceProgressBar<std::size_t>{0, p.block_count, kLoadingRepeatingLayers,
                                                    display}
                           .into_iter()) {
    const Device dev = block_device(m, i, device);
    auto rope = TRY(rotary.get(dev));
    BlockTensors t = TRY(read_block(content, i, dev));
    auto q_bias = TRY(dequantized_bias(t.q_bias, dev));
    auto k_bias = TRY(dequantized_bias(t.k_bias, dev));
    auto v_bias = TRY(dequantized_bias(t.v_bias, dev));
    Mlp mlp;
    mlp.gate = TRY(gguf_linear(std::move(t.ffn_gate), std::nullopt));
    mlp.down = TRY(gguf_linear(std::move(t.ffn_down), std::nullopt));
    mlp.up = TRY(gguf_linear(std::move(t.ffn_up), std::nullopt));
    std::optional<QRmsNorm> q_norm, k_norm;
    if (t.q_norm && t.k_norm) {
      q_norm = TRY(gguf_rms_norm(*t.q_norm, p.rms_norm_eps));
      k_norm = TRY(gguf_rms_norm(*t.k_norm, p.rms_norm_eps));
    }
    std::optional<PagedAttention> paged;
    if (attention_mechanism == utils::AttentionImplementation::PagedAttention) {
      LayerAttentionShape shape{p.head_count, p.head_count_kv, head_dim, head_dim};
      paged = TRY(PagedAttention::create(shape, dev, std::nullopt));
    }
    auto attn_q = TRY(gguf_linear(std::move(t.attn_q), std::move(q_bias)));
    auto attn_k = TRY(gguf_linear(std::move(t.attn_k), std::move(k_bias)));
    auto attn_v = TRY(gguf_linear(std::move(t.attn_v), std::move(v_bias)));
    auto attn_output = TRY(gguf_linear(std::move(t.attn_output), std::nullopt));
    QRmsNorm attn_norm = TRY(gguf_rms_norm(t.attn_norm, p.rms_norm_eps));
    QRmsNorm ffn_norm = TRY(gguf_rms_norm(t.ffn_norm, p.rms_norm_eps));
    attention::SdpaParams sdpa;
    sdpa.n_kv_groups = p.head_count / p.head_count_kv;
    sdpa.softmax_scale = softmax_scale;
    layers.push_back(LayerWeights{std::move(attn_q), std::move(attn_k), std::move(attn_v),
                                  std::move(attn_output), std::move(attn_norm),
                                  std::move(ffn_norm), std::move(q_norm), std::move(k_norm),
                                  std::move(mlp), p.head_count, p.head_count_kv, head_dim,
                                  std::move(rope), std::move(paged), std::move(sdpa), dtype});
  }
  auto output = TRY(gguf_linear(std::move(output_q), std::nullopt));

  ModelWeights out(EitherCache::normal_cache(NormalCache::new_(p.block_count, p.context_length)),
                   device);
  out.embedding_ = std::make_unique<tessra_nn::Embedding>(std::move(embd), p.embedding_length);
  out.layers_ = std::move(layers);
  out.final_norm_ = std::make_unique<QRmsNorm>(std::move(final_norm));
  out.output_ = std::move(output);
  out.device_mapper_ = std::move(mapper);
  out.max_seq_len_ = p.context_length;
  out.dtype_ = dtype;
  return out;
}

Result<Tensor> ModelWeights::attention_block(const LayerWeights& l, std::size_t index,
                                             const Tensor& hn, const AttentionMask& mask,
                                             const Tensor& positions, KvCache& layer_cache,
                                             const std::optional<PagedForward>& paged) const {
  auto [b, s, h] = TRY(hn.dims3());
  (void)h;
  // One quantization of hn and one pass over the pool for the three
  // projections (each layer's own product when the shared road declines).
  auto qkv = TRY(shared_input_products({l.attn_q.get(), l.attn_k.get(), l.attn_v.get()}, hn));
  Tensor q = std::move(qkv[0]);
  Tensor k = std::move(qkv[1]);
  Tensor v = std::move(qkv[2]);
  q = TRY(split_heads(q, b, s, l.n_head, l.head_dim));
  k = TRY(split_heads(k, b, s, l.n_kv_head, l.head_dim));
  v = TRY(split_heads(v, b, s, l.n_kv_head, l.head_dim));

  if (l.q_norm && l.k_norm) {
    std::tie(q, k) = TRY(layers::qk_rms_norm_rope(
        q, k, l.q_norm->weight(), l.k_norm->weight(), l.q_norm->eps(), l.k_norm->eps(),
        l.rotary->cos(), l.rotary->sin(), l.rotary->half_split(), positions));
  } else {
    std::tie(q, k) = TRY(layers::apply_rotary_qk(q, k, l.rotary->cos(), l.rotary->sin(),
                                                 positions, l.rotary->half_split()));
  }
  q = TRY(q.to_dtype(l.dtype));
  k = TRY(k.to_dtype(l.dtype));
  v = TRY(v.to_dtype(l.dtype));

  auto attend = [&]() -> Result<Tensor> {
    if (!l.paged_attn) {
      auto [kk, vv] = TRY(layer_cache.append(k, v));
      return attention::Sdpa{}.run_attention(q, kk, vv, sdpa_mask(mask), nullptr, l.sdpa_params);
    }
    PagedLayerInputs in = TRY(paged_layer_inputs(paged, index));
    std::optional<Tensor> m;
    if (const Tensor* t = mask.tensor()) m = *t;
    return l.paged_attn->forward(q, k, v, m, *in.key_cache, *in.value_cache, *in.metadata,
                                 l.sdpa_params);
  };
  Tensor y = TRY(attend());
  y = TRY(merge_heads(y, b, s, mask.tensor() != nullptr));
  y = TRY(y.to_dtype(hn.dtype()));
  return l.attn_output->forward(y);
}

Result<Tensor> ModelWeights::forward(const Tensor& input_ids,
                                     std::span<const std::size_t> seqlen_offsets,
                                     ContextLens context_lens,
                                     std::optional<PagedForward> paged) const {
  Tensor x = TRY(embedding_->forward(input_ids));
  auto guard = cache.normal();
  auto& caches = guard->caches;
  if (caches.size() < layers_.size())
    return tl::unexpected(Error::msg("the model cache holds " + std::to_string(caches.size()) +
                                     " layers, the model " + std::to_string(layers_.size())));
  DeviceMappedMask masks = TRY(step_causal_mask(input_ids, *guard, seqlen_offsets, paged, dtype_,
                                                device_mapper_.get()));

  // Every block rotates the same positions; a mapped block on another device
  // gets its own copy.
  const std::size_t seq_len = TRY(input_ids.dim(1));
  Tensor positions = TRY(pipeline::text_positions_tensor(seqlen_offsets, seq_len, x.device()));

  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const LayerWeights& l = layers_[i];
    if (device_mapper_) x = TRY(device_mapper_->map(std::move(x), i));
    Tensor residual = x;
    Tensor hn = TRY(l.attn_norm.forward(x));
    AttentionMask mask = masks.get(hn.device());
    if (positions.device() != hn.device())
      positions = TRY(pipeline::text_positions_tensor(seqlen_offsets, seq_len, hn.device()));
    Tensor y = TRY(attention_block(l, i, hn, mask, positions, caches[i], paged));
    x = TRY(y.add(residual));

    residual = x;
    hn = TRY(l.ffn_norm.forward(x));
    auto gu = TRY(shared_input_products({l.mlp.gate.get(), l.mlp.up.get()}, hn));
    Tensor a = TRY(silu_glu(gu[0], gu[1]));
    y = TRY(l.mlp.down->forward(a));
    x = TRY(y.add(residual));
  }
  x = TRY(final_norm_->forward(x));
  x = TRY(pipeline::extract_logits(x, std::move(context_lens)));
  x = TRY(x.contiguous());
  return output_->forward(x);
}

}  // namespace corrin_core::models::quantized_qwen
