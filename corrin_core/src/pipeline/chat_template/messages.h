// Chat messages as the chat template sees them, and the two model-family
// rewrites a template needs before it can render a conversation: Gemma 4
// (tool results merged into one user turn) and Liquid (assistant tool-call
// turns without text). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corrin_core::pipeline {

// A text, or a list of part maps (each a JSON object, key order kept).
struct MessageValue {
  std::variant<std::string, std::vector<nlohmann::ordered_json>> value;

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const std::vector<nlohmann::ordered_json>* list() const {
    return std::get_if<std::vector<nlohmann::ordered_json>>(&value);
  }
  std::vector<nlohmann::ordered_json>* list() {
    return std::get_if<std::vector<nlohmann::ordered_json>>(&value);
  }
  friend bool operator==(const MessageValue&, const MessageValue&) = default;
};

// One chat message: keys unique, in insertion order.
class MessageMap {
 public:
  MessageMap() = default;
  MessageMap(std::initializer_list<std::pair<std::string, MessageValue>> entries) {
    for (const auto& [k, v] : entries) set(k, v);
  }

  const MessageValue* find(std::string_view key) const;
  MessageValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value in place, or appends a new key.
  void set(std::string_view key, MessageValue value);
  // The value when it is a text equal to word.
  bool has_text(std::string_view key, std::string_view word) const;

  const std::vector<std::pair<std::string, MessageValue>>& entries() const { return entries_; }
  friend bool operator==(const MessageMap&, const MessageMap&) = default;

 private:
  std::vector<std::pair<std::string, MessageValue>> entries_;
};

// In assistant messages, tool-call "arguments" given as the JSON text of an
// object become that object; anything else stays as it is.
void parse_tool_call_arguments(std::vector<MessageMap>& messages);

// The rewrite the template's markers call for: Gemma 4 when it holds both
// "<|tool_call>" and "<tool_call|>", else Liquid when it holds both
// "<|tool_call_start|>" and "<|tool_call_end|>", else none.
std::vector<MessageMap> rewrite_for_family(std::vector<MessageMap> messages,
                                           std::string_view template_text);

}  // namespace corrin_core::pipeline
