// The engine registry: one running engine per loaded model, each on its own
// pinned thread, reachable by model id or alias. Callers hold the registry
// behind a shared pointer; the last holder's release offers every engine a
// Terminate request without waiting. All operations are thread-safe.
//
// The registry is built from a loaded pipeline by the engine's own builder
// (the programming interface's model builders); its configuration records
// and engine instances are the engine's business and stay private to it.
//
// Log target: "corrin_core".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "corrin_core/request.h"
#include "corrin_core/tools.h"
#include "rt/channel.h"

namespace corrin_core {

namespace engine {
class IntervalLogger;
}  // namespace engine

// Private to the engine: the builder, one engine's description and the
// liveness record of an engine thread.
struct CorrinBuilder;
struct CorrinConfig;
struct EngineThread;

// ---- errors ----

struct CorrinError {
  enum class Kind : uint8_t {
    EnginePoisoned,
    SenderPoisoned,
    ModelNotFound,
    ModelReloading,
    ReloadFailed,
    NoLoaderConfig,
    ModelAlreadyLoaded,
    ModelAlreadyUnloaded,
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // empty for the two unit kinds

  static CorrinError of(Kind k, std::string t = {}) { return CorrinError{k, std::move(t)}; }
  // Debug and display form alike: `SenderPoisoned`, `ModelNotFound("m")`.
  std::string to_string() const;
  bool operator==(const CorrinError&) const = default;
};

template <class T>
using CorrinResult = tl::expected<T, CorrinError>;

// ---- what a model builder hands the engine ----

// A tool the engine may call, with its definition.
struct ToolCallbackWithTool {
  std::function<std::string(const nlohmann::json& arguments)> callback;
  Tool tool;
};
using ToolCallbacksWithTools = std::map<std::string, ToolCallbackWithTool>;

// Which search embedding model the engine's web search uses.
enum class SearchEmbeddingModel : uint8_t { Default };

// ---- the registry ----

class Corrin {
 public:
  // Fails with "Failed to create engine instance".
  [[nodiscard]] static Result<std::shared_ptr<Corrin>> create(CorrinBuilder builder);
  ~Corrin();
  Corrin(const Corrin&) = delete;
  Corrin& operator=(const Corrin&) = delete;

  // The request sender of a model (the default model when none is named); a
  // dead engine is rebooted first.
  [[nodiscard]] CorrinResult<rt::Sender<Request>> get_sender(
      const std::optional<std::string>& model_id);
  [[nodiscard]] CorrinResult<std::string> resolve_alias(const std::string& id) const;
  [[nodiscard]] CorrinResult<std::string> resolve_alias_or_default(
      const std::optional<std::string>& model_id) const;
  [[nodiscard]] tl::expected<CorrinConfig, std::string> config(
      const std::optional<std::string>& model_id) const;
  // Replaces a dead engine of `id` by a new one built from its restart record.
  [[nodiscard]] CorrinResult<void> reboot_engine(const std::string& id);

  uint64_t created() const;
  // The interval logger of a running model (null when not running).
  std::shared_ptr<engine::IntervalLogger> logger(const std::string& id) const;
  // The liveness record of a running model's engine thread (null when not
  // running).
  std::shared_ptr<EngineThread> engine_thread(const std::string& id) const;

 private:
  struct State;
  Corrin();
  bool engine_dead(const std::string& id, CorrinError& err) const;

  std::unique_ptr<State> state_;
};

}  // namespace corrin_core
