#include "corrin_core/tools.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <random>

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

// "line L column C" of a byte offset, both counted from 1.
std::string position_text(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

const char* call_field(const std::string& key) {
  if (key == "name" || key == "function") return "name";
  if (key == "parameters" || key == "arguments") return "parameters";
  return nullptr;
}

// Parses text holding exactly one JSON value (blanks around it allowed). A
// key repeated in a call object (at `call_depth`) fails as the reader's
// duplicate-field error; the JSON library would keep the last one silently.
Result<json> parse_one(std::string_view text, int call_depth) {
  std::vector<std::vector<std::string>> keys;  // keys of each open object
  std::optional<std::string> duplicate;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == json::parse_event_t::key && !keys.empty()) {
      const std::string key = parsed.get<std::string>();
      auto& seen = keys.back();
      if (depth == call_depth && !duplicate && call_field(key) &&
          std::find(seen.begin(), seen.end(), key) != seen.end())
        duplicate = call_field(key);
      seen.push_back(key);
    }
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), cb);
  } catch (const json::parse_error& e) {
    const std::string what = e.what();
    if (what.find("expected end of input") != std::string::npos) {
      std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
      return tl::unexpected(Error::msg("trailing characters at " + position_text(text, at)));
    }
    return tl::unexpected(Error::msg(what));
  } catch (const json::exception& e) {
    return tl::unexpected(Error::msg(e.what()));
  }
  if (duplicate) return tl::unexpected(Error::msg("duplicate field `" + *duplicate + "`"));
  return j;
}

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
    try {
      return json::parse(v.get_ref<const std::string&>());
    } catch (const json::exception& e) {
      return tl::unexpected(Error::msg(std::string("inner JSON error: ") + e.what()));
    }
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

Result<CalledFunctionParameters> CalledFunctionParameters::parse(std::string_view text) {
  const json v = TRY(parse_one(text, 1));
  return from_json(v);
}

Result<std::vector<CalledFunctionParameters>> CalledFunctionParameters::parse_list(
    std::string_view text) {
  const json v = TRY(parse_one(text, 2));
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<CalledFunctionParameters> out;
  for (const auto& item : v) out.push_back(TRY(from_json(item)));
  return out;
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

std::vector<ToolCallResponse> tool_call_responses(const std::vector<CalledFunctionParameters>& calls) {
  std::vector<ToolCallResponse> out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    out.push_back(ToolCallResponse{i, "call-" + uuid_v4(),
                                   CalledFunction{calls[i].name, calls[i].parameters.dump()}});
  return out;
}

}  // namespace corrin_core
