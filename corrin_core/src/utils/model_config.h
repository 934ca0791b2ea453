// The hand-over between the quantized-model loaders and the model
// constructors: the loader gathers what a model needs into one parameter
// record and the model type builds itself from it.
//
// Adapted models (LoRA / X-LoRA over quantized weights) hand an Adapter along
// with the parameters; the Adapter record and its loading belong with the
// adapter layers and are declared here only so the parameter kinds can name
// them.
#pragma once

#include <concepts>
#include <memory>
#include <utility>
#include <variant>

#include "device_map/mappers.h"
#include "gguf/content.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"

namespace corrin_core::utils {

using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Result;

// How the plain GGUF models attend: eagerly, or through paged attention when
// the loader still holds a paged-attention request.
enum class AttentionImplementation { Eager, PagedAttention };

// What a GGUF model is built from. Owns the content and the mapper.
struct ParamsGGUF {
  gguf::Content content;
  Device device;
  std::unique_ptr<DeviceMapper> mapper;
  AttentionImplementation attention_mechanism = AttentionImplementation::Eager;
  DType dtype = DType::F32;
};

// An adapter set ready for a model constructor (adapter layers).
struct Adapter;

// Quantized parameters with an optional adapter.
template <class P>
struct Config {
  P quant_params;
  std::shared_ptr<Adapter> adapter;  // null: none
};

// What a loader hands to a model type: Plain without an adapter, WithAdapter
// with one.
template <class P>
struct ModelParams {
  struct Plain {
    Config<P> config;
  };
  struct WithAdapter {
    Config<P> config;
  };
  std::variant<Plain, WithAdapter> value;

  // Plain when the config has no adapter, WithAdapter otherwise.
  static ModelParams from_config(Config<P> config) {
    if (config.adapter) return ModelParams{WithAdapter{std::move(config)}};
    return ModelParams{Plain{std::move(config)}};
  }
};

// A plain model type built from GGUF weights.
template <class T>
concept FromGGUF = requires(gguf::Content content, const Device& device,
                            std::unique_ptr<DeviceMapper> mapper,
                            AttentionImplementation attention, DType dtype) {
  { T::from_gguf(std::move(content), device, std::move(mapper), attention, dtype) }
      -> std::same_as<Result<T>>;
};

// A plain model from a config without an adapter: the constructor's result
// unchanged.
template <FromGGUF T>
[[nodiscard]] Result<T> try_into_model(Config<ParamsGGUF> config) {
  auto& p = config.quant_params;
  return T::from_gguf(std::move(p.content), p.device, std::move(p.mapper), p.attention_mechanism,
                      p.dtype);
}

// The conversion every plain model type makes: only Plain is accepted; the
// loaders never pair them otherwise, so WithAdapter is an internal error
// ("`Config` should be GGUF Quantized").
template <FromGGUF T>
[[nodiscard]] Result<T> plain_model_from(ModelParams<ParamsGGUF> params) {
  auto* plain = std::get_if<typename ModelParams<ParamsGGUF>::Plain>(&params.value);
  if (plain == nullptr) return tl::unexpected(Error::msg("`Config` should be GGUF Quantized"));
  return try_into_model<T>(std::move(plain->config));
}

// The adapted model types accept only WithAdapter; anything else is the
// internal error "`Config` should be GGUF Quantized with an Adapter".
template <class P>
[[nodiscard]] Result<Config<P>> adapted_config_from(ModelParams<P> params) {
  auto* adapted = std::get_if<typename ModelParams<P>::WithAdapter>(&params.value);
  if (adapted == nullptr)
    return tl::unexpected(Error::msg("`Config` should be GGUF Quantized with an Adapter"));
  return std::move(adapted->config);
}

}  // namespace corrin_core::utils
