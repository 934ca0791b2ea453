// Taking a command's arguments: the application handle, managed states by
// type, and payload members by key, each converted to the parameter's type
// with the shell's failure texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <webview/app.h>

namespace zorel_zorel_lib::commands {

using Json = webview::Json;
template <class T>
using Result = webview::Result<T>;

// What a member holds, for the converter's messages: "integer `5`",
// "string \"x\"", "null", "sequence", "map"...
std::string describe(const Json& value);

class Call {
 public:
  Call(webview::AppHandle app, const webview::Invocation& inv) : app_(std::move(app)), inv_(inv) {}

  const webview::AppHandle& app() const { return app_; }

  template <class T>
  Result<std::shared_ptr<T>> state(const char* key) const {
    auto s = app_.state<T>();
    if (!s) return webview::fail("state not managed for field `" + std::string(key) + "` on command `" + inv_.command + "`");
    return s;
  }

  Result<std::string> string(const char* key) const;
  Result<std::optional<std::string>> optional_string(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::optional<bool>> optional_boolean(const char* key) const;
  Result<std::vector<std::string>> strings(const char* key) const;
  // A record member: `decode` checks its shape and gives the converter's text.
  Result<Json> record(const char* key, Result<Json> (*decode)(const Json&)) const;

 private:
  Result<const Json*> member(const char* key, bool required) const;
  std::string wrap(const char* key, const std::string& inner) const;
  webview::AppHandle app_;
  const webview::Invocation& inv_;
};

// Record decoders of the command arguments.
Result<Json> decode_job_record(const Json& value);
Result<Json> decode_draft(const Json& value);
Result<Json> decode_payload(const Json& value);

}  // namespace zorel_zorel_lib::commands
