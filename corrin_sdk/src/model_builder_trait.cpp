#include "model_builder_trait.h"

namespace corrin_sdk {

using namespace corrin_core;

corrin_core::Result<Device> resolve_device(bool /*force_cpu*/, std::optional<Device> preferred) {
  return preferred.value_or(Device::cpu());
}

EngineConfig build_engine_config(bool throughput_logging,
                                 std::optional<SearchEmbeddingModel> search_embedding_model,
                                 std::optional<std::shared_ptr<const SearchCallback>> search_callback,
                                 const ToolCallbacksWithTools& tool_callbacks_with_tools,
                                 bool no_kv_cache, std::optional<std::size_t> prefix_cache_n) {
  EngineConfig c;
  c.search_callback = std::move(search_callback);
  c.tool_callbacks_with_tools = tool_callbacks_with_tools;
  c.prefix_cache_n = prefix_cache_n.value_or(16);
  c.no_prefix_cache = !prefix_cache_n.has_value();
  c.no_kv_cache = no_kv_cache;
  c.engine_step_flag = false;
  c.throughput_logging = throughput_logging;
  c.search_embedding_model = search_embedding_model;
  return c;
}

corrin_core::Result<SchedulerConfig> default_scheduler_config(std::size_t max_num_seqs) {
  if (max_num_seqs == 0)
    return tl::unexpected(corrin_core::Error::msg("out of range integral type conversion attempted"));
  return SchedulerConfig{SchedulerConfig::DefaultScheduler{SchedulingMethod::fixed(max_num_seqs)}};
}

corrin_core::Result<Model> build_model_from_pipeline(SharedPipeline pipeline,
                                                     SchedulerConfig scheduler_config,
                                                     AddModelConfig config) {
  const EngineConfig& e = config.engine_config;
  CorrinBuilder b = CorrinBuilder::new_(std::move(pipeline), std::move(scheduler_config),
                                        e.throughput_logging, e.search_embedding_model);
  if (e.search_callback) b = std::move(b).with_search_callback(*e.search_callback);
  for (const auto& [name, tool] : e.tool_callbacks_with_tools)
    b = std::move(b).with_tool_callback_with_tool(name, tool);
  if (config.mcp_client_config) b = std::move(b).with_mcp_client(*config.mcp_client_config);
  if (config.loader_config) b = std::move(b).with_loader_config(*config.loader_config);
  if (config.code_execution_config)
    b = std::move(b).with_code_execution(*config.code_execution_config);
  if (config.shell_config) b = std::move(b).with_shell_execution(*config.shell_config);
  b.prefix_cache_n = e.prefix_cache_n;
  b.no_kv_cache = e.no_kv_cache;
  b.no_prefix_cache = e.no_prefix_cache;
  auto registry = TRY(std::move(b).build());
  return Model(std::move(registry));
}

}  // namespace corrin_sdk
