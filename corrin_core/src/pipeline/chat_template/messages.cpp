#include "pipeline/chat_template/messages.h"

namespace corrin_core::pipeline {

using json = nlohmann::ordered_json;

const MessageValue* MessageMap::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

MessageValue* MessageMap::find(std::string_view key) {
  for (auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

void MessageMap::set(std::string_view key, MessageValue value) {
  if (MessageValue* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

bool MessageMap::has_text(std::string_view key, std::string_view word) const {
  const MessageValue* v = find(key);
  return v && v->text() && *v->text() == word;
}

namespace {

std::optional<json> parse(const std::string& text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool contains(std::string_view text, std::string_view a, std::string_view b) {
  return text.find(a) != std::string_view::npos && text.find(b) != std::string_view::npos;
}

bool is_media(const json& part) {
  auto t = part.find("type");
  if (t == part.end() || !t->is_string()) return false;
  const auto& s = t->get_ref<const std::string&>();
  return s == "image" || s == "audio" || s == "video";
}

// One tool message's name, text and media parts.
json tool_response(const MessageMap& m, std::vector<json>& media) {
  const MessageValue* name = m.find("name");
  std::string text;
  if (const MessageValue* c = m.find("content")) {
    if (const auto* s = c->text()) {
      text = *s;
    } else {
      for (const auto& part : *c->list()) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        if (type != part.end() && type->is_string() && *type == "text") {
          auto t = part.find("text");
          if (t != part.end() && t->is_string()) text += t->get_ref<const std::string&>();
        } else if (is_media(part)) {
          media.push_back(part);
        }
      }
    }
  }
  json entry = json::object();
  entry["name"] = name && name->text() ? *name->text() : std::string("unknown");
  entry["response"] = parse(text).value_or(json(text));
  return entry;
}

std::vector<MessageMap> gemma4(std::vector<MessageMap> messages) {
  parse_tool_call_arguments(messages);
  std::vector<MessageMap> out;
  for (size_t i = 0; i < messages.size();) {
    if (messages[i].has_text("role", "tool")) {
      std::vector<json> responses, media;
      for (; i < messages.size() && messages[i].has_text("role", "tool"); ++i)
        responses.push_back(tool_response(messages[i], media));
      MessageMap merged;
      merged.set("role", MessageValue{std::string("user")});
      merged.set("tool_responses", MessageValue{std::move(responses)});
      if (!media.empty()) merged.set("content", MessageValue{std::move(media)});
      out.push_back(std::move(merged));
      continue;
    }
    MessageMap m = std::move(messages[i++]);
    if (m.has_text("role", "assistant") && (m.contains("tool_calls") || !m.contains("content")))
      m.set("content", MessageValue{std::string()});
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MessageMap> liquid(std::vector<MessageMap> messages) {
  parse_tool_call_arguments(messages);
  for (auto& m : messages)
    if (m.has_text("role", "assistant") && m.contains("tool_calls"))
      m.set("content", MessageValue{std::string()});
  return messages;
}

}  // namespace

void parse_tool_call_arguments(std::vector<MessageMap>& messages) {
  for (auto& m : messages) {
    if (!m.has_text("role", "assistant")) continue;
    MessageValue* calls = m.find("tool_calls");
    if (!calls || !calls->list()) continue;
    for (json& call : *calls->list()) {
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      auto args = fn->find("arguments");
      if (args == fn->end() || !args->is_string()) continue;
      if (auto parsed = parse(args->get_ref<const std::string&>()); parsed && parsed->is_object())
        *args = std::move(*parsed);
    }
  }
}

std::vector<MessageMap> rewrite_for_family(std::vector<MessageMap> messages,
                                           std::string_view template_text) {
  if (contains(template_text, "<|tool_call>", "<tool_call|>")) return gemma4(std::move(messages));
  if (contains(template_text, "<|tool_call_start|>", "<|tool_call_end|>"))
    return liquid(std::move(messages));
  return messages;
}

}  // namespace corrin_core::pipeline
