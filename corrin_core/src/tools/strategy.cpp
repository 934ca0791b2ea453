#include "tools/strategy.h"

#include <spdlog/spdlog.h>

#include "tools/parsers/harmony.h"

namespace corrin_core {

namespace {

std::span<const Tool> tool_span(const std::vector<Tool>* tools) {
  return tools ? std::span<const Tool>(*tools) : std::span<const Tool>();
}

}  // namespace

// ---- text ----

std::optional<TopLevelGrammar> TextToolCallStrategy::continuation_grammar(
    const std::optional<std::string>& text, const std::vector<Tool>* tools) {
  if (!text) return std::nullopt;
  return build_tool_call_grammar(*text, tool_span(tools));
}

std::optional<TopLevelGrammar> TextToolCallStrategy::required_grammar(const std::vector<Tool>* tools,
                                                                      bool) {
  return build_required_tool_call_grammar(format_, tool_span(tools));
}

// ---- Harmony ----

HarmonyContext* HarmonyToolCallStrategy::ensure_context() {
  if (!context_) {
    auto created = HarmonyContext::create();
    if (!created) {
      spdlog::warn("Failed to initialize Harmony parser: {}", created.error().message());
      return nullptr;
    }
    context_.emplace(std::move(*created));
  }
  return &*context_;
}

void HarmonyToolCallStrategy::observe_token(uint32_t token, std::span<const uint8_t>) {
  if (HarmonyContext* c = ensure_context()) (void)c->process_token(token);
}

std::optional<TopLevelGrammar> HarmonyToolCallStrategy::continuation_grammar(
    const std::optional<std::string>&, const std::vector<Tool>* tools) {
  HarmonyContext* c = ensure_context();
  if (!c || !c->take_new_call_started()) return std::nullopt;
  return tool_call_grammar_for_tool(c->current_recipient(), tools);
}

std::optional<TopLevelGrammar> HarmonyToolCallStrategy::required_grammar(const std::vector<Tool>* tools,
                                                                         bool boundary) {
  return harmony_required_tool_call_grammar(tool_span(tools), boundary);
}

bool HarmonyToolCallStrategy::required_boundary() const {
  return context_ && context_->last_channel().has_value();
}

void HarmonyToolCallStrategy::finalize() {
  if (context_) context_->process_eos();
}

std::optional<std::string> HarmonyToolCallStrategy::content_delta() {
  if (!context_) return std::nullopt;
  const std::string& all = context_->final_content();
  if (all.size() <= context_->content_pos) return std::nullopt;
  std::string delta = all.substr(context_->content_pos);
  context_->content_pos = all.size();
  return delta;
}

std::optional<std::string> HarmonyToolCallStrategy::reasoning_delta() {
  if (!context_) return std::nullopt;
  return context_->get_reasoning_delta();
}

std::optional<std::string> HarmonyToolCallStrategy::content() const {
  if (!context_ || context_->final_content().empty()) return std::nullopt;
  return context_->final_content();
}

std::optional<std::string> HarmonyToolCallStrategy::reasoning_content() const {
  if (!context_) return std::nullopt;
  std::string all = context_->analysis() + context_->commentary();
  if (all.empty()) return std::nullopt;
  return all;
}

bool HarmonyToolCallStrategy::has_tool_calls() const { return context_ && context_->has_tool_calls(); }

std::vector<ToolCallResponse> HarmonyToolCallStrategy::finalize_tool_calls() {
  std::vector<ToolCallResponse> out;
  if (!context_) return out;
  auto calls = context_->finalize_tool_calls();
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    out.push_back(ToolCallResponse{i, std::move(calls[i].id),
                                   CalledFunction{std::move(calls[i].name), std::move(calls[i].arguments)}});
  return out;
}

}  // namespace corrin_core
