// Access control for the shell's built-in modules and plugins: permissions,
// permission sets and capabilities are resolved once into flat tables, which
// the bridge consults for every "plugin:" command. The application's own
// commands are not filtered here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <webview/result.h>

namespace webview::acl {

using Value = nlohmann::json;  // boolean, number, string, list or map

struct Permission {
  std::string id;  // name inside its manifest ("allow-open-url")
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Value>> scope_allow;
  std::optional<std::vector<Value>> scope_deny;
};

struct PermissionSet {
  std::string id;
  std::string description;
  std::vector<std::string> permissions;  // names inside the same manifest
};

// What one module or plugin defines. `key` is the ACL name ("core:window",
// "haptics"); the command key prefix is the name without "core:".
struct Manifest {
  std::string key;
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

enum class Platform { MacOS, Windows, Linux, Android, IOS };

struct Capability {
  std::string id;
  std::string description;
  bool local = true;
  std::vector<std::string> remote_urls;  // URL patterns; empty: none
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> webviews;     // label patterns
  std::vector<std::string> permissions;  // "haptics:allow-impact-feedback", "core:default"...
  std::optional<std::vector<Platform>> platforms;
};

struct Grant {
  bool local = true;          // pages from the embedded assets
  std::string remote_url;     // when not local
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::size_t> scope_id;
};

struct ScopePair {
  std::vector<Value> allow;
  std::vector<Value> deny;
};

struct Tables {
  std::map<std::string, std::vector<Grant>> allowed;  // ordered by command key
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::size_t, ScopePair> command_scopes;
  std::map<std::string, ScopePair> global_scopes;  // by plugin name
};

// Expands every capability that applies to `platform` into tables. Fails on
// an identifier no manifest defines (a build error of the program).
[[nodiscard]] Result<Tables> resolve(const std::vector<Capability>& capabilities,
                                     const std::vector<Manifest>& manifests, Platform platform);

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct Caller {
  bool local = true;
  std::string url;           // page address, for remote grants
  std::string window_label;
  std::string webview_label;
};

// Served only when an allowed grant matches the caller and no denied grant
// does; otherwise the text "Command {key} not allowed by ACL".
[[nodiscard]] Result<void> check(const Tables& tables, const std::string& key, const Caller& caller);

}  // namespace webview::acl
