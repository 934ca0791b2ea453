#include "delegate/delegate.h"

#include "brain/text.h"

namespace zorel_zorel_lib::delegate {

namespace {

constexpr const char* kParameters = R"({
  "type": "object",
  "properties": {
    "task": {
      "type": "string",
      "description": "What Zorel Zorel should do, in one or two plain sentences, with everything it needs to know."
    }
  },
  "required": ["task"]
})";

}  // namespace

nlohmann::ordered_json openai_tool() {
  nlohmann::ordered_json function;
  function["name"] = "delegate";
  function["description"] =
      "Ask Zorel Zorel, the user's own computer in the cloud, to do a job that needs a computer: running or testing "
      "code, creating or changing files, installing software, downloading or browsing the web. Do not use it to "
      "answer questions, explain things, write text, translate or calculate.";
  function["parameters"] = nlohmann::ordered_json::parse(kParameters);
  nlohmann::ordered_json tool;
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

webview::Result<std::string> parse_task(std::string_view arguments) {
  auto value = nlohmann::json::parse(arguments.begin(), arguments.end(), nullptr, false);
  std::string task;
  if (value.is_object() && value.contains("task") && value["task"].is_string()) {
    task = value["task"].get<std::string>();
  } else if (value.is_array() && value.size() == 1 && value[0].is_string()) {
    task = value[0].get<std::string>();
  } else {
    return webview::fail("delegate needs a JSON object with a \"task\" string");
  }
  auto trimmed = brain::text::trim(task);
  if (trimmed.empty()) return webview::fail("delegate needs a non-empty task");
  return std::string(trimmed);
}

}  // namespace zorel_zorel_lib::delegate
