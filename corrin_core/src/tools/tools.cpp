#include "corrin_core/tools.h"

#include "tools/json_text.h"
#include "tools/parsers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <random>

#include "sequence/utf8.h"

namespace corrin_core {

namespace {

using nlohmann::json;

// How a JSON value is named in "invalid type" messages.
std::string unexpected_desc(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return Error::msg("invalid type: " + unexpected_desc(v) + ", expected " + std::string(expected));
}

constexpr std::string_view kCallStruct = "struct CalledFunctionParameters";

CallReadError read_error(JsonReadError e) { return {Error::msg(std::move(e.message)), e.unfinished}; }

}  // namespace

const char* to_string(ToolType) { return "function"; }

const char* to_string(HostedToolKind k) {
  switch (k) {
    case HostedToolKind::WebSearchPreview: return "web_search_preview";
    case HostedToolKind::CodeInterpreter: return "code_interpreter";
    case HostedToolKind::Shell: return "shell";
  }
  return "shell";
}

bool ToolChoice::is_call_required() const {
  if (std::holds_alternative<Required>(value) || std::holds_alternative<Hosted>(value) ||
      std::holds_alternative<ToolDef>(value) || std::holds_alternative<FunctionName>(value))
    return true;
  if (const auto* a = std::get_if<AllowedTools>(&value)) return a->mode == AllowedTools::Mode::Required;
  return false;
}

std::optional<nlohmann::json> Function::strict_parameters_schema() const {
  if (!strict.value_or(false)) return std::nullopt;
  if (!parameters) {
    spdlog::warn(
        "Tool `{}` has strict: true but no parameters schema defined. Cannot enforce strict mode; "
        "falling back to generic object schema.",
        name);
    return json{{"type", "object"}};
  }
  json out = json::object();
  for (const auto& [k, v] : *parameters) out[k] = v;
  return out;
}

Result<json> flexible_args(const json& v) {
  if (v.is_object()) return v;
  if (v.is_string()) {
    auto inner = read_json(v.get_ref<const std::string&>());
    if (!inner) return tl::unexpected(Error::msg("inner JSON error: " + inner.error().message));
    return std::move(*inner);
  }
  return tl::unexpected(
      invalid_type(v, "an object or a JSON-encoded string containing an object"));
}

Result<CalledFunctionParameters> CalledFunctionParameters::from_json(const json& v) {
  if (v.is_array()) {
    if (v.size() < 2)
      return tl::unexpected(Error::msg("invalid length " + std::to_string(v.size()) +
                                       ", expected struct CalledFunctionParameters with 2 elements"));
    if (!v[0].is_string()) return tl::unexpected(invalid_type(v[0], "a string"));
    return CalledFunctionParameters{v[0].get<std::string>(), TRY(flexible_args(v[1]))};
  }
  if (!v.is_object()) return tl::unexpected(invalid_type(v, kCallStruct));
  std::optional<std::string> name;
  std::optional<json> params;
  for (const auto& [key, value] : v.items()) {
    if (key == "name" || key == "function") {
      if (name) return tl::unexpected(Error::msg("duplicate field `name`"));
      if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
      name = value.get<std::string>();
    } else if (key == "parameters" || key == "arguments") {
      if (params) return tl::unexpected(Error::msg("duplicate field `parameters`"));
      params = TRY(flexible_args(value));
    }
  }
  if (!name) return tl::unexpected(Error::msg("missing field `name`"));
  if (!params) return tl::unexpected(Error::msg("missing field `parameters`"));
  return CalledFunctionParameters{std::move(*name), std::move(*params)};
}

CallRead<CalledFunctionParameters> CalledFunctionParameters::read(std::string_view text) {
  auto v = read_json(text, 1);
  if (!v) return tl::unexpected(read_error(std::move(v.error())));
  auto call = from_json(*v);
  if (!call) return tl::unexpected(CallReadError{std::move(call.error()), false});
  return std::move(*call);
}

CallRead<std::vector<CalledFunctionParameters>> CalledFunctionParameters::read_list(
    std::string_view text) {
  auto v = read_json(text, 2);
  if (!v) return tl::unexpected(read_error(std::move(v.error())));
  if (!v->is_array()) return tl::unexpected(CallReadError{invalid_type(*v, "a sequence"), false});
  std::vector<CalledFunctionParameters> out;
  for (const auto& item : *v) {
    auto call = from_json(item);
    if (!call) return tl::unexpected(CallReadError{std::move(call.error()), false});
    out.push_back(std::move(*call));
  }
  return out;
}

Result<CalledFunctionParameters> CalledFunctionParameters::parse(std::string_view text) {
  auto r = read(text);
  if (!r) return tl::unexpected(std::move(r.error().error));
  return std::move(*r);
}

Result<std::vector<CalledFunctionParameters>> CalledFunctionParameters::parse_list(
    std::string_view text) {
  auto r = read_list(text);
  if (!r) return tl::unexpected(std::move(r.error().error));
  return std::move(*r);
}

std::string uuid_v4() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::array<uint8_t, 16> b;
  {
    std::lock_guard lock(m);
    const uint64_t hi = gen(), lo = gen();
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(hi >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

Result<std::vector<ToolCallResponse>> tool_call_responses(
    const std::vector<CalledFunctionParameters>& calls) {
  std::vector<ToolCallResponse> out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    out.push_back(ToolCallResponse{i, "call-" + uuid_v4(),
                                   CalledFunction{calls[i].name, TRY(write_json(calls[i].parameters))}});
  return out;
}

std::string fix_broken_json(std::string_view text) {
  static constexpr std::string_view kQuotedObject = "\"arguments\":\"{";
  std::string out(text);
  const std::size_t at = out.find(kQuotedObject);
  if (at == std::string::npos) return out;
  out.erase(at + kQuotedObject.size() - 2, 1);  // the quote before the brace
  if (const std::size_t end = out.find("}\"}"); end != std::string::npos) out.erase(end + 1, 1);
  return out;
}

// ---- the matcher ----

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
    std::string_view text) const {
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
    if (choice_.is_call_required())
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
