// Rendering a conversation into prompt text through the model's chat
// template: the one rendering entry of the engine. Chooses the template of a
// template list, applies the family message rewrites, patches the Python-only
// constructs chat templates use, and renders with a Jinja-compatible engine
// that has raise_exception, strftime_now and an HTML-safe tojson.
//
// Pure apart from the clock (the date in the context and strftime_now); a
// fresh template environment per call, so any number of calls may run at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corrin_core/tools.h"
#include "pipeline/chat_template/messages.h"
#include "pipeline/chat_template/records.h"
#include "tessra_core/error.h"

namespace corrin_core::pipeline {

// The reasoning effort of a request; templates see "low", "medium" or "high".
enum class EffortLevel { Low, Medium, High };

// The largest indent the template's tojson filter accepts.
inline constexpr int kMaxTojsonIndent = 256;

// The prompt text of `messages` rendered with `chat_template`. Absent token
// texts are none in the template; tools (possibly none) are offered as
// "tools" and "xml_tools", with the built-in ones among them named in
// "builtin_tools". Errors: no usable template in a template list, and the
// template engine's syntax and render errors (their description as the text).
[[nodiscard]] tessra_core::Result<std::string> apply_chat_template_to(
    std::vector<MessageMap> messages, bool add_generation_prompt,
    std::optional<bool> enable_thinking, std::optional<EffortLevel> reasoning_effort,
    const ChatTemplateValue& chat_template, const std::optional<std::string>& bos_token,
    const std::optional<std::string>& eos_token, const std::optional<std::string>& unk_token,
    std::vector<Tool> tools);

// The template source after the Python-only constructs are patched: "[::-1]"
// and descending ranges become |reverse, a metadata line that only renders
// "{{ meta }}" goes, and generation tags are dropped. Fails only when a
// built-in pattern cannot run on the text.
[[nodiscard]] tessra_core::Result<std::string> prepare_template_source(std::string source);

}  // namespace corrin_core::pipeline
