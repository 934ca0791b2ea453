#include "tools/state.h"

#include <algorithm>

namespace corrin_core {

Result<ToolCallState> ToolCallState::create(ToolChoice choice, const std::optional<std::vector<Tool>>& tools,
                                            ToolCallFormat format) {
  ToolCallingMatcher matcher = TRY(ToolCallingMatcher::new_with_format(std::move(choice), tools));
  std::unique_ptr<ToolCallStrategy> strategy;
  if (format == ToolCallFormat::Harmony)
    strategy = std::make_unique<HarmonyToolCallStrategy>();
  else
    strategy = std::make_unique<TextToolCallStrategy>(format);
  return ToolCallState(std::move(matcher), std::move(strategy));
}

void ToolCallState::mark_satisfied(const std::vector<ToolCallResponse>& calls) {
  if (!calls.empty() && matcher_.tool_choice().is_call_required()) call_satisfied_ = true;
}

bool ToolCallState::call_required_and_unsatisfied() const {
  return matcher_.tool_choice().is_call_required() && !call_satisfied_;
}

bool ToolCallState::is_stop_token_blocked(uint32_t token, const std::optional<std::vector<uint32_t>>& eos,
                                          std::span<const uint32_t> stop) const {
  if (!call_required_and_unsatisfied()) return false;
  const bool in_eos = eos && std::find(eos->begin(), eos->end(), token) != eos->end();
  return in_eos || std::find(stop.begin(), stop.end(), token) != stop.end();
}

std::optional<TopLevelGrammar> ToolCallState::maybe_activate_continuation_grammar(
    const std::optional<std::string>& delta) {
  if (grammar_activation_ != GrammarActivation::None) return std::nullopt;
  if (std::holds_alternative<ToolChoice::None>(matcher_.tool_choice().value)) return std::nullopt;
  if (!matcher_.tools()) return std::nullopt;
  return strategy_->continuation_grammar(delta, matcher_.tools().get());
}

Result<ToolCallParseOutput> ToolCallState::parse_streaming(const std::optional<std::string>& content,
                                                           std::string_view raw, bool reasoning_enabled,
                                                           bool is_final) {
  if (strategy_->has_reasoning()) {
    if (is_final && strategy_->has_tool_calls()) {
      auto calls = strategy_->finalize_tool_calls();
      mark_satisfied(calls);
      return ToolCallParseOutput{std::move(calls), content, std::nullopt, false, true};
    }
    return ToolCallParseOutput{{}, content, std::nullopt, false, false};
  }
  if (!content && reasoning_enabled) return ToolCallParseOutput{};  // the delta was all reasoning
  const std::string_view text = content ? std::string_view(*content) : raw;
  const auto [could_be, complete] = TRY(matcher_.prefix_could_be_tool(text));
  // Mid-stream, text without a call is not yet a missing call: the sampler
  // keeps the sequence from ending before a required call is made.
  auto parsed = TRY(matcher_.get_call_with_content(text, is_final));
  mark_satisfied(parsed.calls);
  const bool has_calls = complete || !parsed.calls.empty();
  return ToolCallParseOutput{std::move(parsed.calls), std::move(parsed.content), std::nullopt, could_be,
                             has_calls};
}

Result<std::vector<ToolCallResponse>> ToolCallState::complete_if_tool_call(std::string_view text) {
  auto parsed = TRY(matcher_.get_call_with_content(text));
  mark_satisfied(parsed.calls);
  return std::move(parsed.calls);
}

Result<ToolCallParseOutput> ToolCallState::finalize_for_response(std::string_view text,
                                                                 const std::optional<std::string>& content,
                                                                 const std::optional<std::string>& reasoning) {
  if (strategy_->has_reasoning()) {
    auto calls = strategy_->finalize_tool_calls();
    mark_satisfied(calls);
    const bool has_calls = !calls.empty();
    return ToolCallParseOutput{std::move(calls), strategy_->content(), strategy_->reasoning_content(), false,
                               has_calls};
  }
  auto parsed = TRY(matcher_.get_call_with_content(content ? std::string_view(*content) : text));
  mark_satisfied(parsed.calls);
  const bool has_calls = !parsed.calls.empty();
  return ToolCallParseOutput{std::move(parsed.calls), std::move(parsed.content), reasoning, false, has_calls};
}

void ToolCallState::set_grammar_activation(GrammarActivation a) {
  grammar_activation_ = a;
  // A finished tool grammar frees the sequence; a required call still owed
  // may then be forced again.
  if (a == GrammarActivation::Required) required_grammar_active_ = true;
  if (a == GrammarActivation::None) required_grammar_active_ = false;
}

}  // namespace corrin_core
