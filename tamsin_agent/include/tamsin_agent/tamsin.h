// The chat agent: the one object through which the application drives the
// on-device chat engine. It loads and unloads the model (announcing each
// status change to its sink), reports the engine's state, sets the system
// prompt, reads, clears and restores the engine's history, and starts
// streamed or one-shot answers. Its tool side (registry, executor, approval
// handler) exists but refuses everything: every answer is plain model text.
//
// One agent per program, shared by reference counting; every operation may be
// called from any thread and takes the engine's own lock only for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rt/cancel.h>
#include <rt/channel.h>
#include <webview/result.h>
#include <zorel/inference/engine.h>
#include <zorel/inference/types.h>

namespace tamsin_agent {

// Limits of the agent's tool-running side (unused here beyond creation).
struct AgentConfig {
  std::uint64_t max_tool_output = 0;
  std::uint8_t max_tool_rounds = 0;
  // The first limit raised to 1 when 0; the second clamped to 1..24.
  static AgentConfig validated(std::uint64_t max_tool_output, std::uint8_t max_tool_rounds);
  bool operator==(const AgentConfig&) const = default;
};

// Receives the agent's status changes. Implementations must not fail.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void status_changed(zorel::EngineStatus status, std::optional<std::string> model_name,
                              std::optional<std::string> error) = 0;
};

struct ToolCall {
  std::string name;
  std::string arguments;  // JSON text
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // The tool's output, or an error text.
  virtual webview::Result<std::string> execute(const ToolCall& call) = 0;
};

// Refuses every call: "no executor is registered for tool \"<name>\"".
class RejectingExecutor : public ToolExecutor {
 public:
  webview::Result<std::string> execute(const ToolCall& call) override;
};

struct ApprovalRequest {
  std::string tool;
  std::string action;
  std::string detail;
};
enum class ApprovalDecision { Approve, Deny };

class ApprovalHandler {
 public:
  virtual ~ApprovalHandler() = default;
  virtual ApprovalDecision approve(ApprovalRequest request) = 0;
};

class DenyApprovals : public ApprovalHandler {
 public:
  ApprovalDecision approve(ApprovalRequest) override { return ApprovalDecision::Deny; }
};

struct AgentToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;
};

// The error a final chunk carries: only a finish reason that begins with
// "error" gives one ("Inference failed: " and the reason without its leading
// "error:" repetitions, trimmed).
std::optional<zorel::InferenceError> chunk_error(const zorel::StreamChunk& chunk);

// The pieces of one streamed answer: each item is a non-empty text piece or,
// as the last item, the engine's error. Owned by the one reader.
class TextStream {
 public:
  using Item = tl::expected<std::string, zorel::InferenceError>;
  explicit TextStream(rt::Receiver<zorel::StreamChunk> chunks) : chunks_(std::move(chunks)) {}
  // The next item; nothing once the stream has ended.
  std::optional<Item> next();

 private:
  rt::Receiver<zorel::StreamChunk> chunks_;
  bool done_ = false;
};

class Tamsin {
 public:
  // The agent over `engine` (by default a fresh engine with no application
  // id), announcing status changes to `sink`.
  static std::shared_ptr<Tamsin> with_sink(std::unique_ptr<EventSink> sink,
                                           std::shared_ptr<zorel::ChatEngine> engine = nullptr);

  // Announces "loading", loads the preset and announces "ready" or "error".
  // Blocks until the load ends, or until `abort` is cancelled: the load is
  // then abandoned, nothing more is announced and the result is the
  // cancelled error.
  zorel::InferenceResult<std::chrono::nanoseconds> load(zorel::GgufModelConfig preset,
                                                        std::optional<std::string> system_prompt,
                                                        std::optional<zorel::SamplingConfig> sampling,
                                                        std::optional<rt::CancelToken> abort = std::nullopt);
  // Unloads the model, if any, and announces "unloaded" in every case.
  void unload();
  zorel::EngineInfo info();
  std::vector<zorel::ChatMessage> history();
  // Removes every history entry (and the agent's names); returns how many.
  std::uint64_t clear_history();
  // Clears the history, then appends `messages` in order (dropped without a
  // model).
  void restore_history(const std::vector<zorel::ChatMessage>& messages);
  // Starts a streamed answer to `prompt` after the current history.
  zorel::InferenceResult<TextStream> stream(std::string prompt);
  zorel::InferenceResult<std::string> generate(const std::vector<zorel::ChatMessage>& messages,
                                               std::optional<zorel::SamplingConfig> settings);

  // True when a model is loaded ("ready").
  bool ready();
  // Stores the engine's system prompt; dropped without a model.
  void set_system_prompt(const std::string& prompt);

  const std::shared_ptr<zorel::ChatEngine>& engine() const { return engine_; }
  const AgentConfig& config() const { return config_; }

 private:
  Tamsin(std::unique_ptr<EventSink> sink, std::shared_ptr<zorel::ChatEngine> engine);

  std::shared_ptr<zorel::ChatEngine> engine_;
  std::unique_ptr<EventSink> sink_;
  std::shared_mutex tools_mutex_;
  std::map<std::string, AgentToolDefinition> tools_;
  std::shared_ptr<ToolExecutor> executor_ = std::make_shared<RejectingExecutor>();
  std::shared_ptr<ApprovalHandler> approvals_ = std::make_shared<DenyApprovals>();
  std::mutex names_mutex_;
  std::set<std::string> names_;
  AgentConfig config_;
};

}  // namespace tamsin_agent
