#include "pipeline/chat_template/rendering.h"

#include <array>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>
#include <variant>

#include "jinja/environment.h"
#include "jinja/functions.h"
#include "jinja/json.h"
#include "tools/regex.h"

namespace corrin_core::pipeline {

using tessra_core::Error;
using tessra_core::Result;

namespace {

constexpr std::string_view kNoToolTemplate =
    "Tools were provided but this chat template does not handle tool usage";
constexpr std::string_view kNoTemplateChosen =
    "Chat template does not contain a `tool_use` or `default` key. Please ensure it contains at "
    "least a `default` key, although `tool_use` should be specified for using tools.";

constexpr std::array<std::string_view, 6> kBuiltinTools = {
    "browser", "python", "code_interpreter", "web_search", "brave_search", "wolfram_alpha"};

bool has(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

using TemplateMap = std::map<std::string, std::string>;

const std::string* lookup(const TemplateMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

Result<std::string> choose_template(const ChatTemplateValue& value, bool tools_present) {
  if (const auto* one = std::get_if<std::string>(&value.value)) return *one;
  const auto& list = std::get<std::vector<TemplateMap>>(value.value);

  if (tools_present) {
    bool handles_tools = false;
    for (const auto& entry : list) {
      const std::string* name = lookup(entry, "name");
      if ((name && *name == "tool_use") || entry.contains("tool_use")) handles_tools = true;
    }
    if (!handles_tools) return tl::unexpected(Error::msg(std::string(kNoToolTemplate)));
  }

  // The last named entry stays chosen when no entry stops the walk, so it
  // serves as the fallback.
  const std::string* choice = nullptr;
  for (const auto& entry : list) {
    if (const std::string* name = lookup(entry, "name")) {
      const std::string* text = lookup(entry, "template");
      if (!text)
        return tl::unexpected(
            Error::msg("Chat template entry named `" + *name + "` has no `template` key"));
      choice = text;
      if ((*name == "tool_use" && tools_present) || (*name == "default" && !tools_present)) break;
      continue;
    }
    if (const std::string* t = lookup(entry, tools_present ? "tool_use" : "default")) {
      choice = t;
      break;
    }
  }
  if (!choice) return tl::unexpected(Error::msg(std::string(kNoTemplateChosen)));
  return *choice;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  if (pos == 0) return text;
  out.append(text, pos);
  return out;
}

// Replaces every match of `pattern` with what `replacement` makes of it.
template <class F>
Result<std::string> regex_replace(const std::string& text, std::string_view pattern, F replacement) {
  const Regex re(pattern);
  const auto matches = TRY(re.find_all(text));
  if (matches.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (const auto& m : matches) {
    const auto [start, end] = m.groups[0];
    out.append(text, pos, start - pos);
    out += replacement(text, re, m);
    pos = end;
  }
  out.append(text, pos);
  return out;
}

jinja::Value json_value(const nlohmann::ordered_json& j) { return jinja::from_json(j); }

jinja::Value message_value(const MessageValue& v) {
  if (const std::string* text = v.text()) return jinja::Value(*text);
  std::vector<jinja::Value> parts;
  for (const auto& part : *v.list()) parts.push_back(json_value(part));
  return jinja::Value::list(std::move(parts));
}

jinja::Value tool_value(const Tool& tool) {
  const Function& f = tool.function;
  jinja::Value fn = jinja::Value::dict();
  auto& entries = fn.dict_data();
  if (f.description) entries.set("description", jinja::Value(*f.description));
  entries.set("name", jinja::Value(f.name));
  if (f.parameters) {
    jinja::Value params = jinja::Value::dict();
    for (const auto& [key, schema] : *f.parameters)
      params.dict_data().set(key, json_value(nlohmann::ordered_json(schema)));
    entries.set("parameters", std::move(params));
  }
  if (f.strict) entries.set("strict", jinja::Value(*f.strict));
  return jinja::Value::dict({{"type", jinja::Value(to_string(tool.type))}, {"function", fn}});
}

jinja::Value tool_list(const std::vector<Tool>& tools) {
  std::vector<jinja::Value> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(tool_value(t));
  return jinja::Value::list(std::move(out));
}

jinja::Result<jinja::Value> tojson_filter(const jinja::Value& input, jinja::CallArgs& args) {
  using Kind = jinja::Error::Kind;
  if (!args.positional.empty())
    return jinja::fail(Kind::BadArguments, "tojson() takes no positional arguments");
  jinja::JsonStyle style;
  style.compact = true;
  style.html_safe = true;
  style.max_bytes = jinja::Options{}.max_output_bytes;
  for (const auto& [key, value] : args.keywords) {
    if (key != "indent")
      return jinja::fail(Kind::BadArguments, "tojson() got an unexpected keyword argument '" + key + "'");
    if (!value.is_int() || value.as_int() < 0)
      return jinja::fail(Kind::BadArguments, "tojson `indent` must be a non-negative integer");
    if (value.as_int() > kMaxTojsonIndent)
      return jinja::fail(Kind::InvalidOperation, "tojson `indent` of " + std::to_string(value.as_int()) +
                                                     " exceeds the maximum of " +
                                                     std::to_string(kMaxTojsonIndent));
    style.indent = static_cast<int>(value.as_int());
    style.compact = false;
  }
  auto text = jinja::dump_json(input, style);
  if (!text) {
    if (text.error().kind == Kind::LimitExceeded) return tl::unexpected(text.error());
    return jinja::fail(Kind::InvalidOperation, "cannot serialize to JSON: " + text.error().detail);
  }
  return jinja::Value(std::move(*text));
}

const char* effort_text(std::optional<EffortLevel> e) {
  switch (e.value_or(EffortLevel::Medium)) {
    case EffortLevel::Low: return "low";
    case EffortLevel::High: return "high";
    case EffortLevel::Medium: break;
  }
  return "medium";
}

jinja::Value token_value(const std::optional<std::string>& t) {
  return t ? jinja::Value(*t) : jinja::Value::none();
}

Error template_error(const jinja::Error& e) { return Error::msg(e.message()); }

}  // namespace

Result<std::string> prepare_template_source(std::string source) {
  source = replace_all(std::move(source), "[::-1]", "|reverse");
  // A descending range down to 0 becomes the ascending one reversed.
  source = TRY(regex_replace(source, R"(range\((?P<expr>[^,]+),\s*-1,\s*-1\))",
                             [](std::string_view text, const Regex& re, const Regex::Match& m) {
                               const auto expr = m.group(text, re.group_index("expr"));
                               return "range((" + std::string(expr) + ") + 1)|reverse";
                             }));
  if (has(source, "{{ meta }}")) {
    source = replace_all(std::move(source), R"({%- set meta = message.get("metadata", "") %})", "");
    source = replace_all(std::move(source), "{{ meta }}", "");
  }
  source = TRY(regex_replace(source, R"(\{%-?\s*(?:end)?generation\s*-?%\})",
                             [](std::string_view, const Regex&, const Regex::Match&) {
                               return std::string();
                             }));
  return source;
}

Result<std::string> apply_chat_template_to(
    std::vector<MessageMap> messages, bool add_generation_prompt,
    std::optional<bool> enable_thinking, std::optional<EffortLevel> reasoning_effort,
    const ChatTemplateValue& chat_template, const std::optional<std::string>& bos_token,
    const std::optional<std::string>& eos_token, const std::optional<std::string>& unk_token,
    std::vector<Tool> tools) {
  const bool tools_present = !tools.empty();
  const std::string chosen = TRY(choose_template(chat_template, tools_present));
  messages = rewrite_for_family(std::move(messages), chosen);

  std::vector<jinja::Value> message_values;
  message_values.reserve(messages.size());
  for (const auto& m : messages) {
    jinja::Value map = jinja::Value::dict();
    for (const auto& [key, value] : m.entries()) map.dict_data().set(key, message_value(value));
    message_values.push_back(std::move(map));
  }

  const std::string source = TRY(prepare_template_source(chosen));

  jinja::Options options;
  options.trim_blocks = true;
  options.lstrip_blocks = true;
  jinja::Environment env(options);
  if (auto added = env.add_template("chat_template", source); !added)
    return tl::unexpected(template_error(added.error()));
  env.add_function("raise_exception", jinja::raise_exception_function());
  env.add_function("strftime_now", jinja::strftime_now_function());
  env.add_filter("tojson", tojson_filter);

  auto date = jinja::strftime_utc("%d, %B, %Y", std::time(nullptr));
  if (!date) return tl::unexpected(template_error(date.error()));

  jinja::Value context = jinja::Value::dict();
  auto& ctx = context.dict_data();
  ctx.set("messages", jinja::Value::list(std::move(message_values)));
  ctx.set("add_generation_prompt", jinja::Value(add_generation_prompt));
  ctx.set("bos_token", token_value(bos_token));
  ctx.set("eos_token", token_value(eos_token));
  ctx.set("unk_token", token_value(unk_token));
  ctx.set("date_string", jinja::Value(std::move(*date)));
  ctx.set("enable_thinking", jinja::Value(enable_thinking.value_or(true)));
  ctx.set("reasoning_effort", jinja::Value(effort_text(reasoning_effort)));
  if (tools_present) {
    std::vector<jinja::Value> builtin;
    for (const auto& t : tools)
      for (std::string_view b : kBuiltinTools)
        if (t.function.name == b) builtin.emplace_back(t.function.name);
    // Two separate copies: a template that changes one must not see it in the other.
    ctx.set("xml_tools", tool_list(tools));
    ctx.set("tools", tool_list(tools));
    ctx.set("builtin_tools", jinja::Value::list(std::move(builtin)));
  }

  auto rendered = env.render("chat_template", context);
  if (!rendered) return tl::unexpected(template_error(rendered.error()));
  std::string out = std::move(*rendered);

  // Gemma 4 templates stop after the tool responses; the model's turn must
  // still be opened for it to answer them.
  if (has(chosen, "<|tool_call>") && has(chosen, "<tool_call|>") && add_generation_prompt &&
      out.size() >= 16 && out.ends_with("<tool_response|>"))
    out += "<|turn>model\n";
  return out;
}

}  // namespace corrin_core::pipeline
