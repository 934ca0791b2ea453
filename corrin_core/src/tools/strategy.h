// How a model writes its tool calls: as text in a model-family format (the
// matcher reads them out of the output), or as Harmony messages (a Harmony
// context follows every token). One strategy belongs to one sequence's
// tool-call state and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corrin_core/tools.h"
#include "reasoning_parsers/harmony.h"
#include "tools/grammar.h"
#include "tools/parsers.h"

namespace corrin_core {

class ToolCallStrategy {
 public:
  virtual ~ToolCallStrategy() = default;
  // Every sampled token, end tokens included.
  virtual void observe_token(uint32_t token, std::span<const uint8_t> bytes) = 0;
  // The grammar for the rest of a call that `text` (just generated) begins.
  virtual std::optional<TopLevelGrammar> continuation_grammar(const std::optional<std::string>& text,
                                                              const std::vector<Tool>* tools) = 0;
  // The grammar that forces a call; `boundary` first closes the current message.
  virtual std::optional<TopLevelGrammar> required_grammar(const std::vector<Tool>* tools,
                                                          bool boundary) = 0;
  virtual bool required_boundary() const = 0;
  // The strategy itself splits reasoning from content.
  virtual bool has_reasoning() const = 0;
  virtual void finalize() = 0;
  virtual std::optional<std::string> content_delta() = 0;
  virtual std::optional<std::string> reasoning_delta() = 0;
  virtual std::optional<std::string> content() const = 0;
  virtual std::optional<std::string> reasoning_content() const = 0;
  virtual bool has_tool_calls() const = 0;
  // The calls the strategy read itself, taken out.
  virtual std::vector<ToolCallResponse> finalize_tool_calls() = 0;
};

// Calls written as text; the matcher does the reading, so this strategy only
// picks the grammars of its format.
class TextToolCallStrategy final : public ToolCallStrategy {
 public:
  explicit TextToolCallStrategy(ToolCallFormat format) : format_(format) {}
  ToolCallFormat format() const { return format_; }

  void observe_token(uint32_t, std::span<const uint8_t>) override {}
  std::optional<TopLevelGrammar> continuation_grammar(const std::optional<std::string>& text,
                                                      const std::vector<Tool>* tools) override;
  std::optional<TopLevelGrammar> required_grammar(const std::vector<Tool>* tools, bool boundary) override;
  bool required_boundary() const override { return false; }
  bool has_reasoning() const override { return false; }
  void finalize() override {}
  std::optional<std::string> content_delta() override { return std::nullopt; }
  std::optional<std::string> reasoning_delta() override { return std::nullopt; }
  std::optional<std::string> content() const override { return std::nullopt; }
  std::optional<std::string> reasoning_content() const override { return std::nullopt; }
  bool has_tool_calls() const override { return false; }
  std::vector<ToolCallResponse> finalize_tool_calls() override { return {}; }

 private:
  ToolCallFormat format_;
};

// Calls written as Harmony messages. The context is created with the first
// token (or grammar request); while the shared encoding is missing each
// attempt logs a warning and the strategy goes on without one.
class HarmonyToolCallStrategy final : public ToolCallStrategy {
 public:
  const std::optional<HarmonyContext>& context() const { return context_; }

  void observe_token(uint32_t token, std::span<const uint8_t> bytes) override;
  std::optional<TopLevelGrammar> continuation_grammar(const std::optional<std::string>& text,
                                                      const std::vector<Tool>* tools) override;
  std::optional<TopLevelGrammar> required_grammar(const std::vector<Tool>* tools, bool boundary) override;
  bool required_boundary() const override;
  bool has_reasoning() const override { return true; }
  void finalize() override;
  std::optional<std::string> content_delta() override;
  std::optional<std::string> reasoning_delta() override;
  std::optional<std::string> content() const override;
  std::optional<std::string> reasoning_content() const override;
  bool has_tool_calls() const override;
  std::vector<ToolCallResponse> finalize_tool_calls() override;

 private:
  HarmonyContext* ensure_context();
  std::optional<HarmonyContext> context_;
};

}  // namespace corrin_core
