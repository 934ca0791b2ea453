#include "pipeline/chat_template/format_queries.h"

#include <string_view>
#include <variant>

namespace corrin_core::pipeline {

namespace {

bool has(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

bool harmony_text(std::string_view s) {
  return has(s, "<|channel|>") || (has(s, "<|start|>") && has(s, "<|message|>") && has(s, "<|end|>"));
}

template <class Pred>
bool any_text(const ChatTemplate& t, Pred pred) {
  for (const auto& s : get_template_contents(t))
    if (pred(std::string_view(s))) return true;
  return false;
}

std::optional<ToolCallFormat> format_of(std::string_view s) {
  if (harmony_text(s)) return ToolCallFormat::Harmony;
  if (has(s, "<|tool_call>") && has(s, "<tool_call|>")) return ToolCallFormat::Gemma4;
  if (has(s, "<|tool_call_start|>") && has(s, "<|tool_call_end|>")) return ToolCallFormat::Liquid;
  if (has(s, "<|python_tag|>")) return ToolCallFormat::Llama;
  if (has(s, "[TOOL_CALLS]")) return ToolCallFormat::MistralNemo;
  if (has(s, "<tool_calls>") && has(s, "</tool_calls>")) return ToolCallFormat::Hunyuan;
  // DeepSeek's begin marker: fullwidth vertical bars around "tool▁call▁begin".
  if (has(s, "<｜tool▁call▁begin｜>"))
    return ToolCallFormat::DeepSeek;
  if (has(s, "<tool_call>") && has(s, "</tool_call>")) return ToolCallFormat::Qwen;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> get_template_contents(const ChatTemplate& t) {
  std::vector<std::string> out;
  if (!t.chat_template) return out;
  if (const auto* one = std::get_if<std::string>(&t.chat_template->value)) {
    out.push_back(*one);
    return out;
  }
  for (const auto& entry : std::get<1>(t.chat_template->value))
    for (const auto& [key, value] : entry) out.push_back(value);
  return out;
}

bool is_harmony_format(const ChatTemplate& t) { return any_text(t, harmony_text); }

bool uses_think_tags(const ChatTemplate& t) {
  if (is_harmony_format(t)) return false;
  return any_text(t, [](std::string_view s) { return has(s, "<think>") && has(s, "</think>"); });
}

bool uses_gemma_turns(const ChatTemplate& t) {
  return any_text(t, [](std::string_view s) { return has(s, "<start_of_turn>"); });
}

bool uses_channel_tags(const ChatTemplate& t) {
  return any_text(t, [](std::string_view s) { return has(s, "<|channel>") && has(s, "<channel|>"); });
}

std::optional<ToolCallFormat> tool_call_format(const ChatTemplate& t) {
  for (const auto& s : get_template_contents(t))
    if (auto f = format_of(s)) return f;
  return std::nullopt;
}

std::optional<std::string> bos_tok(const ChatTemplate& t) {
  if (!t.bos_token) return std::nullopt;
  return t.bos_token->text();
}

}  // namespace corrin_core::pipeline
