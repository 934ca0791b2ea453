// One fuzz input for the tool-call readers: model output is outside input.
// The first byte picks the road:
//   even: the rest is model text, read by the Qwen format, the matcher under
//         several tool choices and the tool-call state as the text streams;
//   odd:  the rest is token ids (two bytes each) for the Harmony context and
//         the Harmony tool-call strategy.
// Every road must return without crashing, and every call it reports must
// carry JSON arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corrin_core/tools.h"
#include "tools/matcher.h"
#include "reasoning_parsers/harmony.h"
#include "tools/parsers/qwen.h"
#include "tools/state.h"

namespace corrin_core::fuzz {

inline std::vector<Tool> fuzz_tools() {
  std::vector<Tool> tools(2);
  tools[0].function.name = "f";
  tools[1].function.name = "get_weather";
  tools[1].function.strict = true;
  tools[1].function.parameters = std::map<std::string, nlohmann::json>{{"type", "object"}};
  return tools;
}

inline void check_calls(const std::vector<ToolCallResponse>& calls) {
  for (const auto& c : calls)
    if (!nlohmann::json::accept(c.function.arguments)) std::abort();
}

inline void text_road(std::string_view text) {
  const QwenParser qwen;
  (void)qwen.could_be_tool_call(text);
  if (auto r = qwen.parse(text); r && *r) {
    if (!nlohmann::json::accept(**r)) std::abort();
  }
  (void)fix_broken_json(text);
  const std::optional<std::vector<Tool>> tools = fuzz_tools();
  for (ToolChoice choice : {ToolChoice{ToolChoice::Auto{}}, ToolChoice{ToolChoice::Required{}},
                            ToolChoice{ToolChoice::None{}}}) {
    auto m = ToolCallingMatcher::new_with_format(choice, tools);
    if (!m) std::abort();
    (void)m->prefix_could_be_tool(text);
    if (auto r = m->get_call_with_content(text)) check_calls(r->calls);
  }
  // The output as it streams, in up to eight growing prefixes.
  auto state = ToolCallState::create(ToolChoice{ToolChoice::Auto{}}, tools, ToolCallFormat::Qwen);
  if (!state) std::abort();
  const std::size_t step = text.size() / 8 + 1;
  for (std::size_t n = step; n < text.size() + step; n += step) {
    const std::string prefix(text.substr(0, std::min(n, text.size())));
    if (auto r = state->parse_streaming(prefix, prefix, false, n >= text.size())) check_calls(r->tool_calls);
    (void)state->maybe_activate_continuation_grammar(prefix);
  }
  if (auto r = state->finalize_for_response(text, std::nullopt, std::nullopt)) check_calls(r->tool_calls);
}

inline void harmony_road(const uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
    for (const char* s : {"functions.", "commentary", "analysis", "final", " to=", "json", "<|start|>",
                          "<|end|>", "<|message|>", "<|channel|>", "<|constrain|>", "<|return|>", "<|call|>"})
      pieces.push_back(s);
    return prewarm_harmony_encoding(pieces).has_value();
  }();
  if (!ready) std::abort();
  const std::optional<std::vector<Tool>> tools = fuzz_tools();
  auto state = ToolCallState::create(ToolChoice{ToolChoice::Auto{}}, tools, ToolCallFormat::Harmony);
  if (!state) std::abort();
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    // Ids a little past the table too.
    const uint32_t id = (static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8) % 280;
    state->strategy().observe_token(id, {});
    (void)state->maybe_activate_continuation_grammar(std::nullopt);
    (void)state->strategy().content_delta();
    (void)state->strategy().reasoning_delta();
  }
  state->strategy().finalize();
  (void)state->strategy().content();
  (void)state->strategy().reasoning_content();
  if (auto r = state->finalize_for_response("", std::nullopt, std::nullopt)) {
    for (const auto& c : r->tool_calls)
      if (c.function.name.empty() && c.id.empty()) std::abort();
  }
}

inline int run_one(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0)
    text_road(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  else
    harmony_road(data + 1, size - 1);
  return 0;
}

}  // namespace corrin_core::fuzz
