#include "shell/args.h"

namespace zorel_zorel_lib::commands {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + webview::to_json_text(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

Result<void> expect(const Json& v, bool ok, const char* what) {
  if (!ok) return webview::fail("invalid type: " + describe(v) + ", expected " + what);
  return {};
}

}  // namespace

std::string Call::wrap(const char* key, const std::string& inner) const {
  return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + inner;
}

Result<const Json*> Call::member(const char* key, bool required) const {
  const Json& p = inv_.payload;
  const Json* found = nullptr;
  if (p.is_object()) {
    auto it = p.find(key);
    if (it != p.end()) found = &*it;
  }
  if (!found && required)
    return webview::fail(wrap(key, "command " + inv_.command + " missing required key " + key));
  return found;
}

Result<std::string> Call::string(const char* key) const {
  const Json* v = WEBVIEW_TRY(member(key, true));
  if (auto r = expect(*v, v->is_string(), "a string"); !r) return webview::fail(wrap(key, r.error()));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Call::optional_string(const char* key) const {
  const Json* v = WEBVIEW_TRY(member(key, false));
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (auto r = expect(*v, v->is_string(), "a string"); !r) return webview::fail(wrap(key, r.error()));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Call::boolean(const char* key) const {
  const Json* v = WEBVIEW_TRY(member(key, true));
  if (auto r = expect(*v, v->is_boolean(), "a boolean"); !r) return webview::fail(wrap(key, r.error()));
  return v->get<bool>();
}

Result<std::optional<bool>> Call::optional_boolean(const char* key) const {
  const Json* v = WEBVIEW_TRY(member(key, false));
  if (!v || v->is_null()) return std::optional<bool>{};
  if (auto r = expect(*v, v->is_boolean(), "a boolean"); !r) return webview::fail(wrap(key, r.error()));
  return std::optional<bool>(v->get<bool>());
}

Result<std::vector<std::string>> Call::strings(const char* key) const {
  const Json* v = WEBVIEW_TRY(member(key, true));
  if (auto r = expect(*v, v->is_array(), "a sequence"); !r) return webview::fail(wrap(key, r.error()));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (auto r = expect(e, e.is_string(), "a string"); !r) return webview::fail(wrap(key, r.error()));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<Json> Call::record(const char* key, Result<Json> (*decode)(const Json&)) const {
  const Json* v = WEBVIEW_TRY(member(key, true));
  auto r = decode(*v);
  if (!r) return webview::fail(wrap(key, r.error()));
  return r;
}

namespace {

Result<void> field(const Json& obj, const char* name, bool required, bool (Json::*check)() const noexcept,
                   const char* what) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) return webview::fail(std::string("missing field `") + name + "`");
    return {};
  }
  if (!((*it).*check)()) return webview::fail("invalid type: " + describe(*it) + ", expected " + what);
  return {};
}

Result<void> one_of(const Json& obj, const char* name, std::initializer_list<const char*> variants) {
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  std::string value = it->get<std::string>();
  std::string list;
  for (const char* v : variants) {
    if (value == v) return {};
    list += std::string(list.empty() ? "" : ", ") + "`" + v + "`";
  }
  return webview::fail("unknown variant `" + value + "`, expected one of " + list);
}

}  // namespace

Result<Json> decode_job_record(const Json& v) {
  if (!v.is_object()) return webview::fail("invalid type: " + describe(v) + ", expected struct JobRecord");
  WEBVIEW_TRY(field(v, "job_id", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "task", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "text", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "ok", true, &Json::is_boolean, "a boolean"));
  WEBVIEW_TRY(field(v, "steps", false, &Json::is_array, "a sequence"));
  WEBVIEW_TRY(field(v, "failed_steps", false, &Json::is_array, "a sequence"));
  Json out = Json::object();
  out["job_id"] = v["job_id"];
  out["task"] = v["task"];
  out["text"] = v["text"];
  out["steps"] = Json::array();
  for (const auto& s : v.value("steps", Json::array())) {
    if (!s.is_string()) return webview::fail("invalid type: " + describe(s) + ", expected a string");
    out["steps"].push_back(s);
  }
  out["failed_steps"] = Json::array();
  for (const auto& s : v.value("failed_steps", Json::array())) {
    if (!s.is_number_integer()) return webview::fail("invalid type: " + describe(s) + ", expected an integer");
    out["failed_steps"].push_back(s);
  }
  out["ok"] = v["ok"];
  if (v.contains("secs") && !v["secs"].is_null()) {
    if (!v["secs"].is_number()) return webview::fail("invalid type: " + describe(v["secs"]) + ", expected a number");
    out["secs"] = v["secs"];
  }
  if (v.contains("error") && !v["error"].is_null()) {
    if (!v["error"].is_string()) return webview::fail("invalid type: " + describe(v["error"]) + ", expected a string");
    out["error"] = v["error"];
  }
  return out;
}

Result<Json> decode_draft(const Json& v) {
  if (!v.is_object()) return webview::fail("invalid type: " + describe(v) + ", expected struct Draft");
  WEBVIEW_TRY(field(v, "name", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "description", false, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "type", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "body", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "source", false, &Json::is_string, "a string"));
  WEBVIEW_TRY(one_of(v, "type", {"about-me", "preference", "person", "project", "place"}));
  WEBVIEW_TRY(one_of(v, "source", {"chat", "told", "edited"}));
  return Json{{"name", v["name"]},
              {"description", v.value("description", "")},
              {"type", v["type"]},
              {"body", v["body"]},
              {"source", v.value("source", "edited")}};
}

Result<Json> decode_payload(const Json& v) {
  if (!v.is_object()) return webview::fail("invalid type: " + describe(v) + ", expected struct Payload");
  WEBVIEW_TRY(field(v, "job_id", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "task", true, &Json::is_string, "a string"));
  WEBVIEW_TRY(field(v, "context_snippets", true, &Json::is_array, "a sequence"));
  for (const auto& s : v["context_snippets"])
    if (!s.is_string()) return webview::fail("invalid type: " + describe(s) + ", expected a string");
  return Json{{"job_id", v["job_id"]}, {"task", v["task"]}, {"context_snippets", v["context_snippets"]}};
}

}  // namespace zorel_zorel_lib::commands
