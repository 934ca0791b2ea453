#include "corrin.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "tessra_core/thread_pool.h"
#include "utils/log_target.h"

namespace corrin_core {

namespace {

spdlog::logger& log() {
  static const auto logger = utils::log_target("corrin_core");
  return *logger;
}

constexpr std::size_t kRequestChannelCapacity = 10000;

// Escaped like a debug string: quotes, backslashes and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

// Runs one tiny completion through a fresh engine so that its first step
// happens before any caller's request; the outcome is only logged. Blocks
// until the engine lets go of the request.
void dummy_run(rt::Sender<Request> sender) {
  auto [tx, rx] = rt::channel<Response>(1);
  auto req = std::make_unique<NormalRequest>();
  req->messages = RequestMessage{RequestMessage::Completion{"hello", false, std::nullopt}};
  req->sampling_params.max_len = 1;
  req->sampling_params.temperature = 0.0;
  req->response = std::move(tx);
  req->id = 0;
  req->is_streaming = false;
  log().debug("Beginning dummy run.");
  const auto start = std::chrono::steady_clock::now();
  if (!sender.send(Request{std::move(req)})) {
    log().warn("Dummy run failed!");
    return;
  }
  bool answered = false;
  while (rx.recv()) answered = true;
  if (!answered) {
    log().warn("Dummy run failed!");
    return;
  }
  log().debug("Dummy run completed in {}s.",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::string CorrinError::to_string() const {
  static constexpr const char* kNames[] = {
      "EnginePoisoned", "SenderPoisoned",       "ModelNotFound",
      "ModelReloading", "ReloadFailed",         "NoLoaderConfig",
      "ModelAlreadyLoaded", "ModelAlreadyUnloaded", "Other"};
  const std::string name = kNames[static_cast<std::size_t>(kind)];
  if (kind == Kind::EnginePoisoned || kind == Kind::SenderPoisoned) return name;
  return name + "(" + quoted(text) + ")";
}

void init_external_tool_callbacks(const std::optional<McpClientConfig>& config,
                                  ToolCallbacksWithTools& tools) {
  if (!config) return;
  const std::size_t servers = config->servers.size();
  Result<ToolCallbacksWithTools> found =
      config->connect ? config->connect(*config)
                      : tl::unexpected(Error::msg("no MCP client is available"));
  if (!found) {
    log().warn("Failed to initialize MCP client with {} configured servers: {}", servers,
               found.error().message());
    log().warn(
        "Continuing without MCP functionality. Check your MCP configuration and server "
        "availability.");
    return;
  }
  for (auto& [name, tool] : *found) tools.insert_or_assign(name, tool);
  if (!found->empty())
    log().info("MCP client initialized successfully with {} tools from {} servers", found->size(),
               servers);
  else
    log().warn("MCP client initialized but no tools were registered from {} servers", servers);
}

// ---- builder ----

CorrinBuilder CorrinBuilder::new_(SharedPipeline pipeline, SchedulerConfig scheduler_config,
                                  bool throughput_logging,
                                  std::optional<SearchEmbeddingModel> search_embedding_model) {
  CorrinBuilder b{std::move(pipeline), std::move(scheduler_config)};
  b.throughput_logging = throughput_logging;
  b.search_embedding_model = search_embedding_model;
  return b;
}
CorrinBuilder CorrinBuilder::with_mcp_client(McpClientConfig c) && {
  mcp_client_config = std::move(c);
  return std::move(*this);
}
CorrinBuilder CorrinBuilder::with_loader_config(ModelLoaderConfig c) && {
  loader_config = std::move(c);
  return std::move(*this);
}
CorrinBuilder CorrinBuilder::with_code_execution(CodeExecutionConfig c) && {
  code_execution_config = std::move(c);
  return std::move(*this);
}
CorrinBuilder CorrinBuilder::with_shell_execution(ShellConfig c) && {
  shell_config = std::move(c);
  return std::move(*this);
}
CorrinBuilder CorrinBuilder::with_search_callback(std::shared_ptr<const SearchCallback> c) && {
  search_callback = std::move(c);
  return std::move(*this);
}
CorrinBuilder CorrinBuilder::with_tool_callback_with_tool(std::string name,
                                                          ToolCallbackWithTool tool) && {
  tool_callbacks_with_tools.insert_or_assign(std::move(name), std::move(tool));
  return std::move(*this);
}
Result<std::shared_ptr<Corrin>> CorrinBuilder::build() && { return Corrin::create(std::move(*this)); }

// ---- engine instances ----

EngineInstance::EngineInstance(rt::Sender<Request> s, std::shared_ptr<EngineThread> t,
                               RebootState r, CorrinConfig c,
                               std::shared_ptr<engine::IntervalLogger> l)
    : sender(std::move(s)),
      engine_thread(std::move(t)),
      reboot_state(std::move(r)),
      config(std::move(c)),
      category(config.category),
      logger(std::move(l)) {}

EngineInstance::~EngineInstance() {
  if (!reboot_state.pipeline) return;  // moved from
  // Never wait for a busy engine here.
  if (auto guard = reboot_state.pipeline->try_lock()) (*guard)->cleanup_cuda_graphs();
}

tl::expected<EngineInstance, std::string> create_engine_instance(SharedPipeline pipeline,
                                                                 SchedulerConfig scheduler_config,
                                                                 const EngineConfig& config,
                                                                 RebootState reboot_state) {
  auto [tx, rx] = rt::channel<Request>(kRequestChannelCapacity);

  CorrinConfig cfg;
  {
    auto p = pipeline->lock_spin();
    cfg.category = p->category();
    const auto meta = p->get_metadata();
    cfg.kind = meta->kind;
    cfg.device = p->device();
    cfg.modalities = meta->modalities;
    const bool no_len = std::holds_alternative<pipeline::ModelCategory::Diffusion>(cfg.category.value) ||
                        std::holds_alternative<pipeline::ModelCategory::Speech>(cfg.category.value);
    if (!no_len) cfg.max_seq_len = meta->max_seq_len;
    cfg.generation_defaults = p->generation_defaults();
  }

  auto logger_r = engine::IntervalLogger::create(std::chrono::seconds(5), std::nullopt);
  if (!logger_r) return tl::unexpected(logger_r.error().message());
  std::shared_ptr<engine::IntervalLogger> logger = *logger_r;

  auto modality_list = [](const std::vector<pipeline::SupportedModality>& m) {
    static constexpr const char* kNames[] = {"Text", "Audio", "Vision", "Video", "Embedding"};
    std::string s = "[";
    for (std::size_t i = 0; i < m.size(); ++i)
      s += (i ? ", " : "") + std::string(kNames[static_cast<std::size_t>(m[i])]);
    return s + "]";
  };
  log().info("Pipeline input modalities are {}", modality_list(cfg.modalities.input));
  log().info("Pipeline output modalities are {}", modality_list(cfg.modalities.output));

  // Readiness: nothing = ready, a text = the failure.
  auto [ready_tx, ready_rx] = rt::channel<std::optional<std::string>>(1);
  auto thread_state = std::make_shared<EngineThread>();

  EngineParams params;
  params.tx = tx;
  params.rx = std::move(rx);
  params.pipeline = pipeline;
  params.config = std::move(scheduler_config);
  params.kv_cache_disabled = config.no_kv_cache;
  params.prefix_cache_disabled = config.no_prefix_cache;
  params.prefix_cache_entries = config.prefix_cache_n;
  params.eos_stop_disabled = config.engine_step_flag;
  params.throughput_logging = config.throughput_logging;
  params.counters = logger->counters();

  try {
    std::thread([params = std::move(params), ready_tx = std::move(ready_tx),
                 thread_state]() mutable {
      // Pin the engine thread first; the compute pool's workers pin themselves.
      tessra_core::init_global_threadpool();
      {
        auto engine = Engine::create(std::move(params));
        if (!engine) {
          std::string text = engine.error().message();
          if (auto cause = engine.error().source()) text += ": " + *cause;
          (void)ready_tx.send(std::move(text));
        } else {
          (void)ready_tx.send(std::nullopt);
          ready_tx = {};
          (*engine)->run();
        }
      }
      thread_state->mark_finished();
    }).detach();
  } catch (const std::system_error&) {
    return tl::unexpected(std::string("failed to spawn thread"));
  }

  auto report = ready_rx.recv();
  if (!report) return tl::unexpected(std::string("Engine thread exited before reporting readiness"));
  if (*report) return tl::unexpected(fmt::format("Engine creation failed: {}", **report));
  return EngineInstance(std::move(tx), std::move(thread_state), std::move(reboot_state),
                        std::move(cfg), std::move(logger));
}

// ---- the registry ----

struct Corrin::State {
  mutable std::shared_mutex engines_mutex;
  std::unordered_map<std::string, EngineInstance> engines;
  mutable std::shared_mutex unloaded_mutex;
  std::unordered_set<std::string> unloaded_models;
  mutable std::shared_mutex default_mutex;
  std::optional<std::string> default_engine_id;
  mutable std::shared_mutex aliases_mutex;
  std::unordered_map<std::string, std::string> aliases;
  uint64_t created = 0;
};

Corrin::Corrin() : state_(std::make_unique<State>()) {}

uint64_t Corrin::created() const { return state_->created; }

Result<std::shared_ptr<Corrin>> Corrin::create(CorrinBuilder b) {
  log().info("corrin version: {}", "0.1.0");
  log().info("git revision: {}", "unknown");

  EngineConfig engine_config;
  engine_config.search_callback = b.search_callback;
  engine_config.tool_callbacks_with_tools = std::move(b.tool_callbacks_with_tools);
  engine_config.prefix_cache_n = b.prefix_cache_n.value_or(16);
  engine_config.no_kv_cache = b.no_kv_cache.value_or(false);
  engine_config.no_prefix_cache = b.no_prefix_cache.value_or(false);
  engine_config.engine_step_flag = b.engine_step_flag.value_or(false);
  engine_config.throughput_logging = b.throughput_logging;
  engine_config.search_embedding_model = b.search_embedding_model;
  init_external_tool_callbacks(b.mcp_client_config, engine_config.tool_callbacks_with_tools);

  RebootState reboot{b.pipeline, b.scheduler_config, engine_config, b.mcp_client_config,
                     b.loader_config};
  auto instance = create_engine_instance(b.pipeline, b.scheduler_config, engine_config,
                                         std::move(reboot));
  if (!instance) {
    log().error("{}", instance.error());
    return tl::unexpected(Error::msg("Failed to create engine instance"));
  }

  std::shared_ptr<Corrin> c(new Corrin());
  const std::string name = b.pipeline->lock_spin()->name();
  const std::string id = b.model_id_override.value_or(name);
  if (b.model_id_override && *b.model_id_override != name) c->state_->aliases[name] = id;

  // Only text and multimodal engines take the warm-up request.
  const auto& category = instance->category.value;
  if (std::holds_alternative<pipeline::ModelCategory::Text>(category) ||
      std::holds_alternative<pipeline::ModelCategory::Multimodal>(category)) {
    dummy_run(instance->sender);
    instance->logger->reset();
  }

  c->state_->engines.emplace(id, std::move(*instance));
  c->state_->default_engine_id = id;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  c->state_->created = now.count() < 0
                    ? 0
                    : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return c;
}

Corrin::~Corrin() {
  std::shared_lock l(state_->engines_mutex);
  for (auto& [id, inst] : state_->engines)
    (void)inst.sender.try_send(Request{Request::Terminate{}});
}

CorrinResult<std::string> Corrin::resolve_alias(const std::string& id) const {
  std::shared_lock l(state_->aliases_mutex);
  const auto it = state_->aliases.find(id);
  return it == state_->aliases.end() ? id : it->second;
}

CorrinResult<std::string> Corrin::resolve_alias_or_default(
    const std::optional<std::string>& model_id) const {
  if (model_id) return resolve_alias(*model_id);
  std::shared_lock l(state_->default_mutex);
  if (!state_->default_engine_id)
    return tl::unexpected(CorrinError::of(CorrinError::Kind::EnginePoisoned));
  return *state_->default_engine_id;
}

bool Corrin::engine_dead(const std::string& id, CorrinError& err) const {
  std::shared_lock l(state_->engines_mutex);
  const auto it = state_->engines.find(id);
  if (it == state_->engines.end()) {
    err = CorrinError::of(CorrinError::Kind::EnginePoisoned);
    return false;
  }
  return !it->second.engine_thread || it->second.engine_thread->is_finished();
}

CorrinResult<rt::Sender<Request>> Corrin::get_sender(const std::optional<std::string>& model_id) {
  const std::string id = TRY(resolve_alias_or_default(model_id));
  bool running;
  {
    std::shared_lock l(state_->engines_mutex);
    running = state_->engines.contains(id);
  }
  if (running) {
    CorrinError err = CorrinError::of(CorrinError::Kind::Other);
    const bool dead = engine_dead(id, err);
    if (err.kind == CorrinError::Kind::EnginePoisoned) return tl::unexpected(err);
    if (dead) {
      log().warn("Engine {} is dead, rebooting", id);
      TRY(reboot_engine(id));
    }
  }
  {
    std::shared_lock l(state_->engines_mutex);
    const auto it = state_->engines.find(id);
    if (it != state_->engines.end()) return it->second.sender;
  }
  {
    std::shared_lock l(state_->unloaded_mutex);
    if (!state_->unloaded_models.contains(id))
      return tl::unexpected(CorrinError::of(CorrinError::Kind::ModelNotFound, id));
  }
  // Unloaded models are never recorded in this build (nothing unloads), so
  // reaching here means the record is stale.
  log().info("Model {} is unloaded, triggering auto-reload", id);
  return tl::unexpected(CorrinError::of(CorrinError::Kind::ReloadFailed,
                                        fmt::format("model {} cannot be reloaded", id)));
}

CorrinResult<void> Corrin::reboot_engine(const std::string& id) {
  std::unique_lock l(state_->engines_mutex);
  const auto it = state_->engines.find(id);
  if (it == state_->engines.end())
    return tl::unexpected(CorrinError::of(CorrinError::Kind::EnginePoisoned));
  // Another caller may have rebooted it while we waited for the lock.
  if (it->second.engine_thread && !it->second.engine_thread->is_finished()) return {};
  RebootState state = it->second.reboot_state;
  auto instance = create_engine_instance(state.pipeline, state.scheduler_config,
                                         state.engine_config, state);
  if (!instance) {
    log().error("Failed to reboot engine {}: {}", id, instance.error());
    return tl::unexpected(CorrinError::of(CorrinError::Kind::Other,
                                          fmt::format("Failed to reboot engine: {}", instance.error())));
  }
  it->second = std::move(*instance);
  log().info("Successfully rebooted engine {}", id);
  return {};
}

tl::expected<CorrinConfig, std::string> Corrin::config(
    const std::optional<std::string>& model_id) const {
  auto id = resolve_alias_or_default(model_id);
  if (!id) return tl::unexpected(id.error().to_string());
  std::shared_lock l(state_->engines_mutex);
  const auto it = state_->engines.find(*id);
  if (it == state_->engines.end()) return tl::unexpected(fmt::format("Model {} not found", *id));
  return it->second.config;
}

std::shared_ptr<engine::IntervalLogger> Corrin::logger(const std::string& id) const {
  std::shared_lock l(state_->engines_mutex);
  const auto it = state_->engines.find(id);
  return it == state_->engines.end() ? nullptr : it->second.logger;
}

std::shared_ptr<EngineThread> Corrin::engine_thread(const std::string& id) const {
  std::shared_lock l(state_->engines_mutex);
  const auto it = state_->engines.find(id);
  return it == state_->engines.end() ? nullptr : it->second.engine_thread;
}

}  // namespace corrin_core
