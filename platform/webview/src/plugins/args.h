// Reading the arguments of module and plugin commands.
#pragma once

#include <optional>
#include <string>

#include <webview/app.h>

namespace webview::plugin_args {

inline Result<std::string> string(const Json& args, const char* key) {
  if (!args.is_object()) return fail("invalid args: expected an object");
  auto it = args.find(key);
  if (it == args.end()) return fail(std::string("missing required key ") + key);
  if (!it->is_string()) return fail(std::string("invalid type for ") + key + ": expected a string");
  return it->get<std::string>();
}

inline Result<std::optional<std::string>> optional_string(const Json& args, const char* key) {
  if (!args.is_object()) return fail("invalid args: expected an object");
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for ") + key + ": expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

inline Result<std::uint64_t> unsigned_int(const Json& args, const char* key) {
  if (!args.is_object()) return fail("invalid args: expected an object");
  auto it = args.find(key);
  if (it == args.end()) return fail(std::string("missing required key ") + key);
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fail(std::string("invalid type for ") + key + ": expected an unsigned integer");
}

}  // namespace webview::plugin_args
