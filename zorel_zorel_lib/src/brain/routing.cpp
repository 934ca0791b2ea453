#include "brain/routing.h"

#include <webview/log.h>
#include <zorel_cloud_sdk/http.h>

#include "account/files.h"
#include "account/settings.h"
#include "brain/link.h"
#include "brain/memory.h"
#include "brain/pattern.h"
#include "brain/prompt.h"
#include "brain/route.h"
#include "brain/sessions.h"
#include "brain/text.h"
#include "delegate/delegate.h"
#include "flags/flags.h"
#include "net/services.h"

namespace zorel_zorel_lib::brain::route {

namespace {

using json = nlohmann::json;

auto cloud_log() { return webview::logger("zorel_zorel_lib::brain::cloud"); }

const json* at(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  try {
    return j.contains(p) ? &j.at(p) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool transport_retryable(const std::string& error) {
  for (const char* kind : {"Timeout was reached", "Couldn't connect to server", "Couldn't resolve host"})
    if (error.rfind(kind, 0) == 0) return true;
  return false;
}

void second_opinion(const webview::AppHandle& app, const std::string& text, const std::string& message_id) {
  if (!settings::load(app, "account.json")) return;
  auto brain = cloud::load_brain(app);
  if (!brain) return;
  std::vector<std::pair<std::string, std::string>> history;
  if (auto store = app.state<Conversations>())
    for (const auto& m : store->context(6).second) history.emplace_back(to_string(m.role), m.content);
  std::string memory;
  if (settings::current(app).cloud_memory)
    if (auto notes = app.state<MemoryStore>()) memory = notes->prompt_block(1500);
  std::string system = system_prompt_for(app, memory) + "\n\n" + ROUTING_INSTRUCTION;
  auto result = route_with_retry(net::services(app).cloud, brain->key, route_messages(system, history, text));
  if (!result) {
    cloud_log()->warn("cloud brain: routing failed, answering instead: {}", result.error().message);
    return;
  }
  if (!*result) return;
  nlohmann::ordered_json payload;
  payload["message_id"] = message_id;
  payload["task"] = shorten(**result);
  if (auto r = app.emit("route_delegate", payload); !r)
    webview::logger("zorel_zorel_lib::brain::route")->warn("could not emit {}: {}", "route_delegate", r.error());
}

}  // namespace

const char* const ROUTING_INSTRUCTION =
    "Before answering, decide one thing: does the user's latest message need a real computer: running, testing or "
    "profiling code, cloning a repository and running its tests, installing software (a package, a tool such as "
    "ripgrep), writing a script and running it to produce a file (passwords, reports, renamed photos), creating or "
    "changing files on disk, downloading a file or a link and working on its contents, or browsing the web. A "
    "request to report a result you could only get by running something (what fails, the timing, the average of a "
    "column) counts, however it is phrased. Explaining, writing prose, translating, calculating and general "
    "knowledge do not? If it does, call the delegate tool with the task, using the earlier messages to fill in what "
    "\"that\" or \"it\" means. If the user asks you to delegate or hand something off, call the tool too, taking the "
    "task from the earlier messages. If it does not, reply with the single word: answer.";

std::vector<nlohmann::ordered_json> route_messages(const std::string& system,
                                                   const std::vector<std::pair<std::string, std::string>>& history,
                                                   const std::string& message) {
  auto msg = [](const std::string& role, std::string_view content) {
    nlohmann::ordered_json m;
    m["role"] = role;
    m["content"] = std::string(content);
    return m;
  };
  std::vector<nlohmann::ordered_json> out{msg("system", system)};
  std::size_t from = history.size() > 6 ? history.size() - 6 : 0;
  for (std::size_t i = from; i < history.size(); ++i)
    out.push_back(msg(history[i].first, text::take_chars(history[i].second, 600)));
  out.push_back(msg("user", message));
  return out;
}

nlohmann::ordered_json routing_request(const std::vector<nlohmann::ordered_json>& messages) {
  nlohmann::ordered_json body;
  body["model"] = cloud::CLOUD_MODEL;
  body["messages"] = messages;
  body["tools"] = nlohmann::ordered_json::array({delegate::openai_tool()});
  body["tool_choice"] = "auto";
  body["max_tokens"] = 1024;
  body["stream"] = false;
  return body;
}

std::optional<std::string> task_from_completion(const json& completion) {
  const json* calls = at(completion, "/choices/0/message/tool_calls");
  if (!calls || !calls->is_array()) return std::nullopt;
  for (const auto& call : *calls) {
    const json* name = at(call, "/function/name");
    const json* args = at(call, "/function/arguments");
    if (!name || !args || !name->is_string() || *name != "delegate" || !args->is_string()) continue;
    if (auto task = delegate::parse_task(args->get<std::string>())) return *task;
  }
  return std::nullopt;
}

RouteResult route_call(const std::string& base, const std::string& key,
                       const std::vector<nlohmann::ordered_json>& messages) {
  zorel_cloud_sdk::http::Request req;
  req.method = "POST";
  req.url = base + "/v1/chat/completions";
  req.headers = {"Authorization: Bearer " + key, "Content-Type: application/json"};  // never logged
  req.body = routing_request(messages).dump();
  req.timeout = std::chrono::seconds(20);
  auto reply = zorel_cloud_sdk::http::send(req);
  if (!reply) return tl::unexpected(RouteError{reply.error(), transport_retryable(reply.error())});
  json body = json::parse(reply->body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  if (!reply->success()) {
    const json* code = at(body, "/error/code");
    std::string code_text = code && code->is_string() ? code->get<std::string>() : "-";
    return tl::unexpected(
        RouteError{reply->status_text() + ", code=" + code_text, reply->status >= 500 && reply->status <= 599});
  }
  return task_from_completion(body);
}

RouteResult route_with_retry(const std::string& base, const std::string& key,
                             const std::vector<nlohmann::ordered_json>& messages) {
  auto first = route_call(base, key, messages);
  if (!first && first.error().retryable) {
    cloud_log()->warn("cloud brain: routing failed ({}), trying once more", first.error().message);
    return route_call(base, key, messages);
  }
  return first;
}

nlohmann::ordered_json brain_route(const webview::AppHandle& app, const std::string& message,
                                   const std::vector<std::string>& recent, const std::optional<std::string>& message_id) {
  if (!flags::zorel_zorel_ready(app)) return Route::answer().to_json();
  Route decided = route(message, recent);
  std::string text(text::trim(message));
  if (decided.kind == Route::Kind::Answer && !refusal().search(text) && message_id)
    app.spawn([app, text, id = *message_id] { second_opinion(app, text, id); });
  return decided.to_json();
}

}  // namespace zorel_zorel_lib::brain::route
