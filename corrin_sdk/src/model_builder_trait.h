// The shared back half of the model builders: device, scheduler and engine
// settings, and the registry build behind a Model handle.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "corrin.h"
#include "corrin_sdk/model.h"

namespace corrin_sdk {

// The preferred device when given, else the CPU (the only device here).
[[nodiscard]] corrin_core::Result<corrin_core::Device> resolve_device(
    bool force_cpu, std::optional<corrin_core::Device> preferred);

corrin_core::EngineConfig build_engine_config(
    bool throughput_logging,
    std::optional<corrin_core::SearchEmbeddingModel> search_embedding_model,
    std::optional<std::shared_ptr<const corrin_core::SearchCallback>> search_callback,
    const corrin_core::ToolCallbacksWithTools& tool_callbacks_with_tools, bool no_kv_cache,
    std::optional<std::size_t> prefix_cache_n);

// Fails for a zero count.
[[nodiscard]] corrin_core::Result<corrin_core::SchedulerConfig> default_scheduler_config(
    std::size_t max_num_seqs);

// Starts the model's engine; the registry's failure is the build's failure.
[[nodiscard]] corrin_core::Result<Model> build_model_from_pipeline(
    corrin_core::SharedPipeline pipeline, corrin_core::SchedulerConfig scheduler_config,
    corrin_core::AddModelConfig config);

}  // namespace corrin_sdk
