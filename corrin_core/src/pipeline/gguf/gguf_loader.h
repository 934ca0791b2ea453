// Which GGUF models the loader can build: one constructor per pipeline model
// variant. An architecture whose variant has no constructor is refused at
// load time, naming the architecture.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "gguf/gguf.h"
#include "pipeline/gguf/gguf_pipeline.h"
#include "pipeline/gguf/loader_builder.h"
#include "utils/model_config.h"

namespace corrin_core::pipeline {

using GGUFModelConstructor = std::function<Result<std::unique_ptr<GGUFTextModel>>(
    utils::ModelParams<utils::ParamsGGUF> params)>;

struct GGUFModelBuilders {
  static constexpr std::size_t kVariants = 9;
  // Indexed by GGUFPipeline::Model::Variant; empty: not available.
  std::array<GGUFModelConstructor, kVariants> constructors;

  GGUFModelConstructor& operator[](GGUFPipeline::Model::Variant v) {
    return constructors[static_cast<std::size_t>(v)];
  }
  const GGUFModelConstructor& operator[](GGUFPipeline::Model::Variant v) const {
    return constructors[static_cast<std::size_t>(v)];
  }
};

// The models built into this engine.
std::shared_ptr<const GGUFModelBuilders> default_gguf_model_builders();

// The variant name ("Qwen", "XLoraLlama").
const char* variant_name(GGUFPipeline::Model::Variant v);

// Whether the devices of a mapping hold both the CPU and some other device.
bool mixes_gpu_and_cpu(std::span<const Device> devices);

// The variant a file of `arch` becomes: plain, or with an adapter when
// `adapter` is set. Fails with "Unsupported architecture `{arch}` for GGUF"
// (plain) or "Unsupported architecture `{arch}` for GGUF {LoRA|X-LoRA}".
[[nodiscard]] Result<GGUFPipeline::Model::Variant> gguf_model_variant(
    gguf::GGUFArchitecture arch, std::optional<AdapterKind> adapter);

}  // namespace corrin_core::pipeline
