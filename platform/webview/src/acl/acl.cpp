#include <webview/acl.h>

#include <functional>

namespace webview::acl {

namespace {

const Manifest* find_manifest(const std::vector<Manifest>& manifests, std::string_view key) {
  for (const auto& m : manifests)
    if (m.key == key) return &m;
  return nullptr;
}

std::string command_prefix(const std::string& manifest_key) {
  if (manifest_key.rfind("core:", 0) == 0) return manifest_key.substr(5);
  return manifest_key;
}

bool same_grant(const Grant& a, const Grant& b) {
  return a.local == b.local && a.remote_url == b.remote_url && a.windows == b.windows &&
         a.webviews == b.webviews && a.scope_id == b.scope_id;
}

// Two permissions of one capability that allow the same command give one grant.
void add_grant(std::vector<Grant>& list, const Grant& g) {
  for (const auto& existing : list)
    if (same_grant(existing, g)) return;
  list.push_back(g);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear in practice and
  // no recursion depth to worry about for long inputs.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<Tables> resolve(const std::vector<Capability>& capabilities, const std::vector<Manifest>& manifests,
                       Platform platform) {
  Tables tables;
  for (const auto& cap : capabilities) {
    if (cap.platforms) {
      bool applies = false;
      for (auto p : *cap.platforms) applies |= p == platform;
      if (!applies) continue;
    }
    std::vector<Grant> grants;
    if (cap.local) grants.push_back(Grant{true, {}, cap.windows, cap.webviews, std::nullopt});
    for (const auto& url : cap.remote_urls) grants.push_back(Grant{false, url, cap.windows, cap.webviews, std::nullopt});

    std::function<Result<void>(const Manifest&, const std::string&, int)> expand;
    expand = [&](const Manifest& m, const std::string& name, int depth) -> Result<void> {
      if (depth > 16) return fail("permission sets nest too deeply at " + m.key + ":" + name);
      const PermissionSet* set = nullptr;
      if (name == "default" && m.default_set) set = &*m.default_set;
      if (!set) {
        auto s = m.sets.find(name);
        if (s != m.sets.end()) set = &s->second;
      }
      if (set) {
        for (const auto& member : set->permissions) {
          // A member may name another manifest ("core:path:default" inside core:default).
          auto colon = member.rfind(':');
          if (colon != std::string::npos) {
            const Manifest* other = find_manifest(manifests, member.substr(0, colon));
            if (!other) return fail("unknown permission " + member);
            WEBVIEW_TRY(expand(*other, member.substr(colon + 1), depth + 1));
          } else {
            WEBVIEW_TRY(expand(m, member, depth + 1));
          }
        }
        return {};
      }
      auto p = m.permissions.find(name);
      if (p == m.permissions.end()) return fail("unknown permission " + m.key + ":" + name);
      const std::string prefix = "plugin:" + command_prefix(m.key) + "|";
      for (const auto& c : p->second.commands_allow)
        for (const auto& g : grants) add_grant(tables.allowed[prefix + c], g);
      for (const auto& c : p->second.commands_deny)
        for (const auto& g : grants) add_grant(tables.denied[prefix + c], g);
      if (p->second.commands_allow.empty() && p->second.commands_deny.empty() &&
          (p->second.scope_allow || p->second.scope_deny)) {
        auto& scope = tables.global_scopes[command_prefix(m.key)];
        if (p->second.scope_allow)
          scope.allow.insert(scope.allow.end(), p->second.scope_allow->begin(), p->second.scope_allow->end());
        if (p->second.scope_deny)
          scope.deny.insert(scope.deny.end(), p->second.scope_deny->begin(), p->second.scope_deny->end());
      }
      return {};
    };

    for (const auto& id : cap.permissions) {
      // "core:default", "core:window:allow-start-dragging", "haptics:allow-vibrate".
      auto colon = id.rfind(':');
      if (colon == std::string::npos) return fail("unknown permission " + id);
      const Manifest* m = find_manifest(manifests, id.substr(0, colon));
      if (!m) return fail("unknown permission " + id);
      WEBVIEW_TRY(expand(*m, id.substr(colon + 1), 0));
    }
  }
  return tables;
}

namespace {

bool matches(const Grant& g, const Caller& caller) {
  if (g.local != caller.local) return false;
  if (!g.local && !glob_match(g.remote_url, caller.url)) return false;
  bool window = false;
  for (const auto& w : g.windows) window |= glob_match(w, caller.window_label);
  bool view = false;
  for (const auto& w : g.webviews) view |= glob_match(w, caller.webview_label);
  return window || view;
}

}  // namespace

Result<void> check(const Tables& tables, const std::string& key, const Caller& caller) {
  auto denied = tables.denied.find(key);
  if (denied != tables.denied.end())
    for (const auto& g : denied->second)
      if (matches(g, caller)) return fail("Command " + key + " not allowed by ACL");
  auto allowed = tables.allowed.find(key);
  if (allowed != tables.allowed.end())
    for (const auto& g : allowed->second)
      if (matches(g, caller)) return {};
  return fail("Command " + key + " not allowed by ACL");
}

}  // namespace webview::acl
