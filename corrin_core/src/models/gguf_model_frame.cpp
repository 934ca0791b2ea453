#include "models/gguf_model_frame.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "corrin_quant/gguf.h"
#include "device_map/device_util.h"
#include "paged_attention/layers.h"
#include "tessra_core/barrier_pool.h"
#include "tessra_core/cpu/exp.h"
#include "tessra_core/cpu_storage.h"

namespace corrin_core::models {

std::string block_prefix(std::size_t block) { return "blk." + std::to_string(block); }

std::string block_tensor_name(std::size_t block, std::string_view name) {
  std::string out = block_prefix(block);
  out += '.';
  out += name;
  return out;
}

Device block_device(const DeviceMapper* mapper, std::size_t block, Device fallback) {
  if (mapper == nullptr) return fallback;
  return mapper->device_for(block, false).value_or(fallback);
}

Result<QTensor> read_output_head(const gguf::Content& content, Device device) {
  if (content.has_tensor(kOutput)) return content.tensor(kOutput, device);
  return content.tensor(kTokenEmbd, device);
}

Result<QuantMethodPtr> gguf_linear(QTensor weight, std::optional<Tensor> bias) {
  corrin_quant::GgufConfig config{std::make_shared<const QTensor>(std::move(weight)),
                                  std::move(bias)};
  auto layer = TRY(corrin_quant::GgufMatMul::new_(std::move(config)));
  return std::make_shared<const corrin_quant::GgufMatMul>(std::move(layer));
}

Result<QRmsNorm> gguf_rms_norm(const QTensor& weight, float eps) {
  Tensor w = TRY(weight.dequantize(weight.device()));
  return QRmsNorm(std::move(w), eps);
}

std::optional<QTensor> read_optional(const gguf::Content& content, std::string_view name,
                                     Device device) {
  auto t = content.tensor(name, device);
  if (!t) return std::nullopt;
  return std::move(*t);
}

Result<RotaryTables> RotaryTables::build(std::size_t block_count, const DeviceMapper* mapper,
                                         Device fallback, const Make& make) {
  RotaryTables out;
  for (std::size_t i = 0; i < block_count; ++i) {
    Device device = block_device(mapper, i, fallback);
    // Layers on one device share its table: each table is a whole-context
    // product plus its sine and cosine, far too dear to build per layer.
    auto& slot = out.tables_[location_of(device)];
    if (!slot) slot = TRY(make(device));
  }
  return out;
}

Result<std::shared_ptr<const RotaryEmbedding>> RotaryTables::get(Device device) const {
  auto it = tables_.find(location_of(device));
  if (it == tables_.end()) return tl::unexpected(Error::msg("No RoPE for device location!"));
  return it->second;
}

Result<DeviceMappedMask> step_causal_mask(const Tensor& input_ids, const PastKvLenCache& cached,
                                          std::span<const std::size_t> seqlen_offsets,
                                          const std::optional<PagedForward>& paged, DType dtype,
                                          const DeviceMapper* mapper) {
  AttentionMask mask = AttentionMask::none();
  if (paged) {
    SeqOffsetsPastLen offsets(seqlen_offsets);
    mask = TRY(CausalMasker::make_causal_mask(input_ids, offsets, dtype, std::nullopt));
    if (paged->metadata != nullptr && !paged->metadata->is_first_prompt_chunk)
      mask = AttentionMask::none();
  } else {
    mask = TRY(CausalMasker::make_causal_mask(input_ids, cached, dtype, std::nullopt));
  }
  if (mapper != nullptr) return DeviceMappedMask::create(std::move(mask), *mapper);
  return DeviceMappedMask::from_single(std::move(mask));
}

Result<Tensor> split_heads(const Tensor& x, std::size_t b, std::size_t s, std::size_t heads,
                           std::size_t d) {
  if (s == 1) return x.reshape(tessra_core::Shape{b, heads, std::size_t{1}, d});
  Tensor t = TRY(x.reshape(tessra_core::Shape{b, s, heads, d}));
  return t.transpose(1, 2);
}

Result<Tensor> merge_heads(const Tensor& y, std::size_t b, std::size_t s, bool had_mask_tensor) {
  const std::size_t hd = y.dims().size() == 4 ? y.dims()[1] * y.dims()[3] : 0;
  if (had_mask_tensor) {
    Tensor t = TRY(y.transpose(1, 2));
    return t.reshape(tessra_core::Shape{b, s, hd});
  }
  return y.reshape(tessra_core::Shape{b, s, hd});
}

Result<std::vector<Tensor>> shared_input_products(
    std::initializer_list<const corrin_quant::QuantMethod*> layers, const Tensor& x) {
  std::vector<const QTensor*> weights;
  std::vector<const Tensor*> biases;
  bool fusable = x.dtype() == DType::F32 && x.device().is_cpu();
  for (const auto* l : layers) {
    const auto q = l->get_qtensor();
    fusable = fusable && q != nullptr;
    // A bias is added inside the fused product, which knows only a GGUF
    // layer's own F32 bias.
    const Tensor* bias = nullptr;
    if (fusable && l->has_bias()) {
      const auto* g = dynamic_cast<const corrin_quant::GgufMatMul*>(l);
      fusable = g != nullptr && g->bias().has_value();
      if (fusable) bias = &*g->bias();
    }
    if (!fusable) break;
    weights.push_back(q.get());
    biases.push_back(bias);
  }
  if (fusable) {
    Tensor xc = TRY(x.contiguous());
    auto fused = TRY(QTensor::gemv_fused_shared_lhs(weights, xc, biases));
    if (fused) return std::move(*fused);
  }
  std::vector<Tensor> out;
  out.reserve(layers.size());
  for (const auto* l : layers) out.push_back(TRY(l->forward(x)));
  return out;
}

namespace {

const float* cpu_f32_data(const tessra_core::StorageReadGuard& g, const Tensor& t) {
  return g->get_if<tessra_core::CpuStorage>()->get_if<float>()->data() + t.layout().start_offset();
}

}  // namespace

Result<Tensor> silu_glu(const Tensor& gate, const Tensor& up) {
  const bool one_pass = gate.dtype() == DType::F32 && up.dtype() == DType::F32 &&
                        gate.device().is_cpu() && up.device().is_cpu() &&
                        gate.is_contiguous() && up.is_contiguous() && gate.dims() == up.dims();
  if (!one_pass) {
    Tensor a = TRY(gate.silu());
    return a.mul(up);
  }
  // One pass into one new array, a cache-sized run at a time: each value is
  // rounded as the two elementwise operations round it. The runs are shared
  // with the pool, a decode step's too: its workers are still spinning from
  // the products that made gate and up, and the exponential is costly enough
  // that a single row of the feed-forward width takes this thread several
  // times what a dispatch costs.
  const std::size_t n = gate.elem_count();
  tessra_core::Vec<float> out(n);
  {
    auto gg = gate.storage();
    std::optional<tessra_core::StorageReadGuard> gu;
    const auto& ug = up.shares_storage_with(gate) ? gg : gu.emplace(up.storage());
    const float* g = cpu_f32_data(gg, gate);
    const float* u = cpu_f32_data(ug, up);
    constexpr std::size_t kRun = 1024;
    const auto runs = [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) {
        const std::size_t s = r * kRun, len = std::min(kRun, n - s);
        float* o = out.data() + s;
        tessra_core::detail::silu_f32_run(std::span<const float>(g + s, len),
                                          std::span<float>(o, len));
        for (std::size_t i = 0; i < len; ++i) o[i] *= u[s + i];
      }
    };
    const std::size_t count = (n + kRun - 1) / kRun;
    if (count > 1) tessra_core::barrier_pool().execute_chunked(count, runs);
    else runs(0, count);
  }
  return Tensor::from_vec(std::move(out), gate.shape(), gate.device());
}

Result<PagedLayerInputs> paged_layer_inputs(const std::optional<PagedForward>& paged,
                                            std::size_t layer) {
  if (!paged || paged->kv_caches == nullptr || paged->metadata == nullptr)
    return tl::unexpected(
        Error::msg("a layer with paged attention was run without paged attention inputs"));
  if (paged->kv_caches->size() <= layer)
    return tl::unexpected(Error::msg("paged attention inputs hold " +
                                     std::to_string(paged->kv_caches->size()) +
                                     " layer caches, layer " + std::to_string(layer) +
                                     " needs one"));
  const auto& pair = (*paged->kv_caches)[layer];
  return PagedLayerInputs{&pair.first, &pair.second, paged->metadata};
}

}  // namespace corrin_core::models
