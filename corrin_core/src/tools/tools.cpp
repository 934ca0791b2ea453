#include "corrin_core/tools.h"

#include "tools/json_text.h"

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

}  // namespace corrin_core
