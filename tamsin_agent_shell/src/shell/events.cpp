#include "tamsin_agent_shell/events.h"

namespace tamsin_agent_shell {

namespace {

webview::Json text_or_null(const std::optional<std::string>& s) { return s ? webview::Json(*s) : webview::Json(nullptr); }

}  // namespace

webview::Json ChatStatusPayload::to_json() const {
  webview::Json j = webview::Json::object();
  j["status"] = std::string(zorel::to_string(status));
  j["model_name"] = text_or_null(model_name);
  j["error"] = text_or_null(error);
  return j;
}

webview::Json TextDeltaPayload::to_json() const {
  webview::Json j = webview::Json::object();
  j["session"] = session;
  j["id"] = id;
  j["delta"] = delta;
  return j;
}

webview::Json SubmitReplyPayload::to_json() const {
  webview::Json j = webview::Json::object();
  j["id"] = id;
  j["session"] = session;
  j["reply"] = text_or_null(reply);
  j["duration"] = text_or_null(duration);
  j["error"] = text_or_null(error);
  return j;
}

}  // namespace tamsin_agent_shell
