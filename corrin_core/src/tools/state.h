// The per-sequence side of tool calling: the request's matcher, the strategy
// that knows how the model writes calls, and whether a demanded call has been
// made. The sequence shows it every sampled token; the sampling step asks it
// whether a stop token must wait, which grammar should now constrain the
// output, and what the streamed and final text hold.
//
// Owned by its sequence and used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corrin_core/tools.h"
#include "tools/matcher.h"
#include "tools/grammar.h"
#include "tools/parsers.h"
#include "tools/strategy.h"

namespace corrin_core {

// Which tool grammar the sampling step installed as the sequence's recognizer.
enum class GrammarActivation : uint8_t { None, Continuation, Required };

struct ToolCallParseOutput {
  std::vector<ToolCallResponse> tool_calls;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  bool could_be_tool_call = false;  // the text may be the beginning of a call
  bool has_tool_calls = false;
};

class ToolCallState {
 public:
  // The strategy follows `format`: Harmony messages, or text read by the
  // matcher. Fails as the matcher does (a named tool that is not offered, a
  // hosted tool, no allowed tool).
  [[nodiscard]] static Result<ToolCallState> create(ToolChoice choice,
                                                    const std::optional<std::vector<Tool>>& tools,
                                                    ToolCallFormat format);

  // The choice demands a call and none has been read yet.
  bool call_required_and_unsatisfied() const;
  // `token` would end the sequence (an end-of-sequence or stop token) while a
  // demanded call is still missing.
  bool is_stop_token_blocked(uint32_t token, const std::optional<std::vector<uint32_t>>& eos,
                             std::span<const uint32_t> stop) const;
  // The grammar for the rest of a call that `delta` begins, until a tool
  // grammar has been installed; never under the choice None or without tools.
  std::optional<TopLevelGrammar> maybe_activate_continuation_grammar(
      const std::optional<std::string>& delta);
  // What the streamed text holds so far. `content` is the sequence's content
  // (absent when a reasoning parser took the whole delta), `raw` the delta.
  [[nodiscard]] Result<ToolCallParseOutput> parse_streaming(const std::optional<std::string>& content,
                                                            std::string_view raw,
                                                            bool reasoning_enabled, bool is_final);
  // The calls in `text`; its other content is dropped.
  [[nodiscard]] Result<std::vector<ToolCallResponse>> complete_if_tool_call(std::string_view text);
  // The final answer: calls, content and reasoning.
  [[nodiscard]] Result<ToolCallParseOutput> finalize_for_response(
      std::string_view text, const std::optional<std::string>& content,
      const std::optional<std::string>& reasoning);

  // The sampling step records the grammar it installed; Required also marks
  // the required-call grammar active, None (the grammar completed) clears it.
  void set_grammar_activation(GrammarActivation a);

  const ToolCallingMatcher& matcher() const { return matcher_; }
  ToolCallStrategy& strategy() { return *strategy_; }
  const ToolCallStrategy& strategy() const { return *strategy_; }
  bool call_satisfied() const { return call_satisfied_; }
  bool required_grammar_active() const { return required_grammar_active_; }
  GrammarActivation grammar_activation() const { return grammar_activation_; }

 private:
  ToolCallState(ToolCallingMatcher m, std::unique_ptr<ToolCallStrategy> s)
      : matcher_(std::move(m)), strategy_(std::move(s)) {}
  void mark_satisfied(const std::vector<ToolCallResponse>& calls);

  ToolCallingMatcher matcher_;
  std::unique_ptr<ToolCallStrategy> strategy_;
  bool call_satisfied_ = false;
  bool required_grammar_active_ = false;
  GrammarActivation grammar_activation_ = GrammarActivation::None;
};

}  // namespace corrin_core
