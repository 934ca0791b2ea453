// The chat messages the brain hands to the on-device chat engine. The engine
// takes the same two fields; until it is part of the program these are the
// brain's own records.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zorel_zorel_lib::brain {

enum class ChatRole { System, User, Assistant };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

inline const char* to_string(ChatRole r) {
  switch (r) {
    case ChatRole::System: return "system";
    case ChatRole::Assistant: return "assistant";
    default: return "user";
  }
}

// {"role", "content"}
inline nlohmann::ordered_json to_json(const ChatMessage& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["role"] = to_string(m.role);
  j["content"] = m.content;
  return j;
}

}  // namespace zorel_zorel_lib::brain
