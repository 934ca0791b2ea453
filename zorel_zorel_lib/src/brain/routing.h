// The route command: the local router's decision at once, and for a message
// the local rules answer, a background second opinion from the cloud brain
// (with the delegate tool offered) that may turn it into a job after all.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
#include <webview/app.h>

namespace zorel_zorel_lib::brain::route {

struct RouteError {
  std::string message;
  bool retryable = false;
};
using RouteResult = tl::expected<std::optional<std::string>, RouteError>;

extern const char* const ROUTING_INSTRUCTION;

std::vector<nlohmann::ordered_json> route_messages(const std::string& system,
                                                   const std::vector<std::pair<std::string, std::string>>& history,
                                                   const std::string& message);
nlohmann::ordered_json routing_request(const std::vector<nlohmann::ordered_json>& messages);
// One exchange with the chat-completions service at `base`.
RouteResult route_call(const std::string& base, const std::string& key,
                       const std::vector<nlohmann::ordered_json>& messages);
RouteResult route_with_retry(const std::string& base, const std::string& key,
                             const std::vector<nlohmann::ordered_json>& messages);
std::optional<std::string> task_from_completion(const nlohmann::json& completion);

// The command "brain_route".
nlohmann::ordered_json brain_route(const webview::AppHandle& app, const std::string& message,
                                   const std::vector<std::string>& recent, const std::optional<std::string>& message_id);

}  // namespace zorel_zorel_lib::brain::route
