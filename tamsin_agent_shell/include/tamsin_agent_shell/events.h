// The chat events' payloads, written as compact JSON with their keys in a
// fixed order; an absent text is written as null.
#pragma once

#include <optional>
#include <string>

#include <webview/app.h>
#include <zorel/inference/types.h>

namespace tamsin_agent_shell {

// "chat_status_changed": {"status", "model_name", "error"}.
struct ChatStatusPayload {
  zorel::EngineStatus status = zorel::EngineStatus::Unloaded;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
  webview::Json to_json() const;
};

// "chat_text_delta": {"session", "id", "delta"}.
struct TextDeltaPayload {
  std::string session;
  std::string id;
  std::string delta;
  webview::Json to_json() const;
};

// "chat_reply": {"id", "session", "reply", "duration", "error"}; a reply and
// its duration, or an error.
struct SubmitReplyPayload {
  std::string id;
  std::string session;
  std::optional<std::string> reply;
  std::optional<std::string> duration;
  std::optional<std::string> error;
  webview::Json to_json() const;
};

}  // namespace tamsin_agent_shell
