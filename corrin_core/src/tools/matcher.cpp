#include "tools/matcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "sequence/utf8.h"
#include "tools/json_text.h"
#include "tools/parsers.h"

namespace corrin_core {

namespace {

// The names of the offered tools equal to `name`, in order.
std::vector<Tool> tools_named(const std::optional<std::vector<Tool>>& tools, std::string_view name) {
  std::vector<Tool> out;
  if (tools)
    for (const Tool& t : *tools)
      if (t.function.name == name) out.push_back(t);
  return out;
}

Error unknown_tool(std::string_view name) {
  return Error::msg("tool_choice references unknown tool `" + std::string(name) + "`.");
}

enum class Reading { Complete, Unfinished, Neither };

template <class T>
Reading reading_of(const CallRead<T>& r) {
  if (r) return Reading::Complete;
  return r.error().unfinished ? Reading::Unfinished : Reading::Neither;
}

bool has_non_blank(std::string_view s) { return !trim(s).empty(); }

// {"a", "b"}: the allowed names for the warning, in no fixed order.
std::string names_text(const std::unordered_set<std::string>& names) {
  std::string out = "{";
  bool first = true;
  for (const auto& n : names) {
    out += (first ? "\"" : ", \"") + n + "\"";
    first = false;
  }
  return out + "}";
}

}  // namespace

Result<ToolCallingMatcher> ToolCallingMatcher::new_with_format(
    ToolChoice choice, const std::optional<std::vector<Tool>>& tools) {
  using TC = ToolChoice;
  std::vector<Tool> active;
  if (std::holds_alternative<TC::None>(choice.value) || std::holds_alternative<TC::Auto>(choice.value) ||
      std::holds_alternative<TC::Required>(choice.value)) {
    if (tools) active = *tools;
  } else if (const auto* allowed = std::get_if<TC::AllowedTools>(&choice.value)) {
    std::unordered_set<std::string> seen;
    for (const AllowedToolChoice& entry : allowed->tools) {
      if (const auto* hosted = std::get_if<HostedToolKind>(&entry.value))
        return tl::unexpected(Error::msg(std::string("tool_choice.allowed_tools contains hosted tool `") +
                                         to_string(*hosted) +
                                         "`; hosted tool forcing is not supported."));
      const std::string& name = std::get<std::string>(entry.value);
      if (!seen.insert(name).second) continue;
      auto named = tools_named(tools, name);
      if (named.empty()) return tl::unexpected(unknown_tool(name));
      active.push_back(std::move(named.front()));
    }
    if (active.empty())
      return tl::unexpected(Error::msg("tool_choice.allowed_tools requires at least one function tool."));
  } else if (const auto* hosted = std::get_if<TC::Hosted>(&choice.value)) {
    return tl::unexpected(Error::msg(std::string("tool_choice forcing hosted tool `") +
                                     to_string(hosted->kind) + "` is not supported."));
  } else {
    const std::string name = std::holds_alternative<TC::ToolDef>(choice.value)
                                 ? std::get<TC::ToolDef>(choice.value).tool.function.name
                                 : std::get<TC::FunctionName>(choice.value).name;
    active = tools_named(tools, name);
    if (active.empty()) return tl::unexpected(unknown_tool(name));
  }

  std::optional<std::unordered_set<std::string>> allowed;
  std::shared_ptr<const std::vector<Tool>> shared;
  if (!active.empty()) {
    allowed.emplace();
    for (const Tool& t : active) allowed->insert(t.function.name);
    shared = std::make_shared<const std::vector<Tool>>(std::move(active));
  }
  return ToolCallingMatcher(std::move(choice), std::move(allowed), std::move(shared));
}

Result<std::pair<bool, bool>> ToolCallingMatcher::prefix_could_be_tool(std::string_view text) const {
  if (std::holds_alternative<ToolChoice::None>(choice_.value)) return std::pair{false, false};
  const std::string f = fix_broken_json(TRY(process_model_specific_message(text)));
  Reading reading = Reading::Neither;
  if (has_non_blank(f)) {
    reading = reading_of(CalledFunctionParameters::read(f));
    if (reading == Reading::Neither) reading = reading_of(CalledFunctionParameters::read_list(f));
  }
  if (reading == Reading::Complete) return std::pair{false, true};
  if (reading == Reading::Unfinished) return std::pair{true, false};
  bool claimed = false;
  for (const auto& p : parsers()) claimed = claimed || p->could_be_tool_call(f);
  return std::pair{claimed, false};
}

Result<ToolCallingMatcher::CallsWithContent> ToolCallingMatcher::get_call_with_content(
    std::string_view text, bool output_finished) const {
  if (std::holds_alternative<ToolChoice::None>(choice_.value))
    return CallsWithContent{std::string(text), {}};

  std::string call_text;
  std::optional<std::string> content;
  if (auto found = TRY(extract_model_specific_message(text))) {
    call_text = std::move(found->first);
    const std::string_view rest = trim_start(found->second);
    if (!rest.empty()) content = std::string(rest);
  } else {
    call_text = TRY(process_model_specific_message(text));
  }
  const std::string f = fix_broken_json(call_text);

  std::vector<CalledFunctionParameters> read;
  if (auto one = CalledFunctionParameters::read(f)) {
    read.push_back(std::move(*one));
  } else if (auto list = CalledFunctionParameters::read_list(f)) {
    read = std::move(*list);
  } else {
    if (output_finished && choice_.is_call_required())
      return tl::unexpected(Error::msg("Tool choice was required but no tools were called."));
    return CallsWithContent{f, {}};
  }

  std::vector<ToolCallResponse> calls = TRY(tool_call_responses(read));
  if (allowed_) {
    std::erase_if(calls, [&](const ToolCallResponse& c) {
      if (allowed_->count(c.function.name)) return false;
      spdlog::warn("Dropping hallucinated tool call `{}` (not in defined tools: {})", c.function.name,
                   names_text(*allowed_));
      return true;
    });
  }
  if (!read.empty() && calls.empty() && choice_.is_call_required())
    return tl::unexpected(Error::msg("Tool choice was required but model called unknown tools."));
  return CallsWithContent{std::move(content), std::move(calls)};
}

}  // namespace corrin_core
