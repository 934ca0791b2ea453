// The registry's private half: its configuration records, the builder that
// starts it, and the engine instances it keeps (the registry itself is in
// corrin_core/corrin.h).
//
// Log target: "corrin_core".
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corrin_core/corrin.h"
#include "corrin_core/request.h"
#include "engine/engine.h"
#include "engine/logger.h"
#include "pipeline/loaders.h"
#include "pipeline/pipeline.h"
#include "rt/channel.h"
#include "scheduler/scheduler_config.h"
#include "speculative/config.h"
#include "tessra_core/error.h"
#include "tessra_core/result.h"

namespace corrin_core {

// ---- configuration records ----

struct McpServerConfig {
  std::string id;
  bool enabled = true;
};
struct McpClientConfig;
// Connects the configuration's enabled servers in order and, with automatic
// registration on, returns one tool per discovered server tool.
using McpConnect = std::function<Result<ToolCallbacksWithTools>(const McpClientConfig&)>;
struct McpClientConfig {
  std::vector<McpServerConfig> servers;
  bool auto_register_tools = true;
  // The MCP client; absent means no client is available in this build and
  // initialisation fails.
  McpConnect connect;
};

// Adds the tools of the configured MCP servers to `tools` (replacing entries
// of the same name). A failure only logs two warnings.
void init_external_tool_callbacks(const std::optional<McpClientConfig>& config,
                                  ToolCallbacksWithTools& tools);

struct CodeExecutionConfig {};
struct ShellConfig {};

struct EngineConfig {
  std::optional<std::shared_ptr<const SearchCallback>> search_callback;
  ToolCallbacksWithTools tool_callbacks_with_tools;
  std::size_t prefix_cache_n = 16;
  bool no_kv_cache = false;
  bool no_prefix_cache = false;
  bool engine_step_flag = false;
  bool throughput_logging = false;
  std::optional<SearchEmbeddingModel> search_embedding_model;
};

// The GGUF model selection a reload builds its loader from.
struct ModelSelectedGguf {
  std::optional<std::string> tok_model_id;
  std::string quantized_model_id;
  std::string quantized_filename;  // file names joined with ';'
  std::optional<std::string> topology;
  std::string dtype = "auto";
  std::size_t max_seq_len = 4096;
  std::size_t max_batch_size = 1;
};

struct ModelLoaderConfig {
  ModelSelectedGguf model_selected;
  pipeline::TokenSource token_source;
  std::optional<std::string> hf_revision;
  Device device = Device::cpu();
  std::string dtype = "auto";
  std::optional<std::string> chat_template;
  std::optional<std::string> jinja_explicit;
  bool silent = true;
  // The MTP assistant a reload attaches; absent: speculative decoding off.
  std::optional<MtpConfig> mtp_config;
};

struct AddModelConfig {
  EngineConfig engine_config;
  std::optional<McpClientConfig> mcp_client_config;
  std::optional<ModelLoaderConfig> loader_config;
  std::optional<CodeExecutionConfig> code_execution_config;
  std::optional<ShellConfig> shell_config;
};

// What one running engine is; copies share a multimodal prompt prefixer.
struct CorrinConfig {
  pipeline::ModelKind kind;
  Device device = Device::cpu();
  pipeline::ModelCategory category;
  pipeline::Modalities modalities;
  std::optional<std::size_t> max_seq_len;
  std::optional<ModelGenerationDefaults> generation_defaults;
};

struct CorrinBuilder {
  SharedPipeline pipeline;
  SchedulerConfig scheduler_config;
  bool throughput_logging = false;
  std::optional<SearchEmbeddingModel> search_embedding_model;
  std::optional<std::size_t> prefix_cache_n;
  std::optional<bool> no_kv_cache;
  std::optional<bool> no_prefix_cache;
  std::optional<bool> engine_step_flag;
  std::optional<std::string> model_id_override;
  std::optional<McpClientConfig> mcp_client_config;
  std::optional<ModelLoaderConfig> loader_config;
  std::optional<CodeExecutionConfig> code_execution_config;
  std::optional<ShellConfig> shell_config;
  std::optional<std::shared_ptr<const SearchCallback>> search_callback;
  ToolCallbacksWithTools tool_callbacks_with_tools;

  CorrinBuilder(SharedPipeline p, SchedulerConfig s)
      : pipeline(std::move(p)), scheduler_config(std::move(s)) {}
  static CorrinBuilder new_(SharedPipeline pipeline, SchedulerConfig scheduler_config,
                            bool throughput_logging,
                            std::optional<SearchEmbeddingModel> search_embedding_model);
  CorrinBuilder with_mcp_client(McpClientConfig c) &&;
  CorrinBuilder with_loader_config(ModelLoaderConfig c) &&;
  CorrinBuilder with_code_execution(CodeExecutionConfig c) &&;
  CorrinBuilder with_shell_execution(ShellConfig c) &&;
  CorrinBuilder with_search_callback(std::shared_ptr<const SearchCallback> c) &&;
  CorrinBuilder with_tool_callback_with_tool(std::string name, ToolCallbackWithTool tool) &&;
  // Hands the builder to Corrin::create.
  [[nodiscard]] Result<std::shared_ptr<Corrin>> build() &&;
};

// ---- engine instances ----

struct RebootState {
  SharedPipeline pipeline;
  SchedulerConfig scheduler_config;
  EngineConfig engine_config;
  std::optional<McpClientConfig> mcp_client_config;
  std::optional<ModelLoaderConfig> loader_config;
};

// The engine thread's liveness: it is never joined, so its end is recorded
// here (set as the thread's last act).
struct EngineThread {
  bool is_finished() const {
    std::lock_guard l(mutex);
    return finished;
  }
  void mark_finished() {
    {
      std::lock_guard l(mutex);
      finished = true;
    }
    cv.notify_all();
  }
  // Blocks until the thread has ended.
  void wait_finished() const {
    std::unique_lock l(mutex);
    cv.wait(l, [&] { return finished; });
  }

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool finished = false;
};

struct EngineInstance {
  rt::Sender<Request> sender;
  std::shared_ptr<EngineThread> engine_thread;  // null: dead
  RebootState reboot_state;
  CorrinConfig config;
  pipeline::ModelCategory category;
  std::shared_ptr<engine::IntervalLogger> logger;

  EngineInstance(rt::Sender<Request> s, std::shared_ptr<EngineThread> t, RebootState r,
                 CorrinConfig c, std::shared_ptr<engine::IntervalLogger> l);
  EngineInstance(EngineInstance&&) = default;
  EngineInstance& operator=(EngineInstance&&) = default;
  ~EngineInstance();
};

// Starts the engine thread and waits for its readiness report. Failure texts:
// "failed to spawn thread", "Engine creation failed: {}", "Engine thread
// exited before reporting readiness".
[[nodiscard]] tl::expected<EngineInstance, std::string> create_engine_instance(
    SharedPipeline pipeline, SchedulerConfig scheduler_config, const EngineConfig& config,
    RebootState reboot_state);

}  // namespace corrin_core
