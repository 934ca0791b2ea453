#include "corrin_sdk/messages.h"

namespace corrin_sdk {

std::string TextMessageRole::to_string() const {
  switch (value.index()) {
    case 0: return "user";
    case 1: return "assistant";
    case 2: return "system";
    case 3: return "tool";
    default: return std::get<Custom>(value).role;
  }
}

corrin_core::SamplingParams RequestBuilder::default_sampling() { return {}; }

RequestBuilder RequestBuilder::add_message(TextMessageRole role, const std::string& text) && {
  corrin_core::ChatMessage m;
  m.emplace("role", role.to_string());
  m.emplace("content", text);
  messages.push_back(std::move(m));
  return std::move(*this);
}

}  // namespace corrin_sdk
