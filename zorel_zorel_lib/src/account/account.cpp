#include "account/account.h"

#include <glib.h>

#include <webview/log.h>

#include "account/settings.h"
#include "state/states.h"

namespace zorel_zorel_lib::account {

namespace {

auto log() { return webview::logger("zorel_zorel_lib::account"); }

// The Unicode White_Space property.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_unicode(std::string_view text) {
  std::string s(text);
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

}  // namespace

std::optional<Account> decode_account(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto e = doc.find("email");
  auto t = doc.find("access_token");
  if (e == doc.end() || t == doc.end() || !e->is_string() || !t->is_string()) return std::nullopt;
  return Account{e->get<std::string>(), t->get<std::string>()};
}

nlohmann::ordered_json encode_account(const Account& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["email"] = a.email;
  j["access_token"] = a.access_token;
  return j;
}

fs::path data_root(const webview::AppHandle& app) {
  auto dir = app.app_data_dir();
  return dir ? fs::path(*dir) : fs::path(".");
}

std::string scope_key(std::string_view email) {
  std::string trimmed = trim_unicode(email);
  std::string lower = trimmed;
  if (g_utf8_validate(trimmed.data(), static_cast<gssize>(trimmed.size()), nullptr)) {
    gchar* down = g_utf8_strdown(trimmed.data(), static_cast<gssize>(trimmed.size()));
    lower = down;
    g_free(down);
  }
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(lower.data()), lower.size());
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(c, digest, &len);
  g_checksum_free(c);
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 8; ++i) {
    key += hex[digest[i] >> 4];
    key += hex[digest[i] & 15];
  }
  return key;
}

fs::path scope_path(const fs::path& root, const std::optional<std::string>& email) {
  if (!email) return root;
  return root / "accounts" / scope_key(*email);
}

std::optional<Account> signed_in(const webview::AppHandle& app) {
  auto doc = settings::load(app, "account.json");
  if (!doc) return std::nullopt;
  return decode_account(*doc);
}

fs::path scope_dir(const webview::AppHandle& app) {
  auto account = signed_in(app);
  return scope_path(data_root(app), account ? std::optional(account->email) : std::nullopt);
}

bool has_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  return it != fs::directory_iterator();
}

void migrate_legacy(const fs::path& root, const std::string& email) {
  std::error_code ec;
  (void)fs::symlink_status(root / ".accounts_migrated", ec);
  if (!ec) return;  // the marker exists, whatever kind of entry it is
  if (!has_files(root / "accounts")) {
    fs::path target = scope_path(root, email);
    for (const char* name : {"sessions", "memory", "settings.json"}) {
      fs::path item = root / name;
      std::error_code sec;
      auto st = fs::symlink_status(item, sec);
      if (sec || !fs::exists(st)) continue;
      bool move = fs::is_directory(st) ? has_files(item) : true;
      if (!move) continue;
      std::error_code mec;
      fs::create_directories(target, mec);
      if (!mec) fs::rename(item, target / name, mec);
      if (mec) log()->warn("could not move {} into the account folder: {}", name, mec.message());
    }
  }
  std::error_code mec;
  fs::create_directories(root, mec);
  if (!mec) {
    auto r = settings::write_text(root / ".accounts_migrated", "1");
    if (!r) log()->warn("could not record the account migration: {}", r.error());
  } else {
    log()->warn("could not record the account migration: {}", mec.message());
  }
}

void apply_scope(const webview::AppHandle& app) {
  if (auto account = signed_in(app)) migrate_legacy(data_root(app), account->email);
  fs::path scope = scope_dir(app);
  // The setup hook registers both stores before the first call; a missing
  // one is a programming error.
  auto conversations = app.state<Conversations>();
  auto memory = app.state<MemoryStore>();
  if (!conversations || !memory) std::abort();
  conversations->switch_to(scope);
  memory->switch_to(scope);
  // The system prompt's memory block is rebuilt by the chat agent once the
  // on-device engine is part of the program.
}

void forget(const webview::AppHandle& app) {
  if (auto cloud = app.state<CloudState>()) cloud->stop();
  settings::remove(app, "account.json");
  settings::remove(app, "cloud_brain.json");
  apply_scope(app);
}

void expire(const webview::AppHandle& app) {
  forget(app);
  if (auto r = app.emit("account_signed_out", nullptr); !r)
    log()->warn("could not emit {}: {}", "account_signed_out", r.error());
}

nlohmann::ordered_json account_view(const webview::AppHandle& app) {
  auto account = signed_in(app);
  auto cache = flags::stored(app);  // the data root's file when signed out
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["email"] = account ? nlohmann::ordered_json(account->email) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  for (const auto& [name, on] : cache.flags) f[name] = on;  // std::map: ascending byte order
  view["flags"] = f;
  view["computer"] = cache.computer.value_or("none") == "ready" ? "ready" : "none";
  view["key"] = account ? nlohmann::ordered_json(scope_key(account->email)) : nlohmann::ordered_json(nullptr);
  return view;
}

}  // namespace zorel_zorel_lib::account

namespace zorel_zorel_lib::flags {

std::optional<Cache> decode_cache(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  Cache c;
  if (auto f = doc.find("flags"); f != doc.end()) {
    if (!f->is_object()) return std::nullopt;
    for (const auto& [name, value] : f->items()) {
      if (!value.is_boolean()) return std::nullopt;
      c.flags[name] = value.get<bool>();
    }
  }
  if (auto comp = doc.find("computer"); comp != doc.end() && !comp->is_null()) {
    if (!comp->is_string()) return std::nullopt;
    c.computer = comp->get<std::string>();
  }
  return c;
}

Cache stored(const webview::AppHandle& app) {
  auto p = settings::scoped_path(app, "flags.json");
  if (!p) return {};
  auto text = settings::read_text(*p);
  if (!text) return {};
  auto doc = settings::parse_document(*text);
  if (!doc) return {};
  return decode_cache(*doc).value_or(Cache{});
}

Cache cache(const webview::AppHandle& app) {
  if (!account::signed_in(app)) return {};
  return stored(app);
}

bool enabled(const webview::AppHandle& app, const std::string& flag) {
  auto c = cache(app);
  auto it = c.flags.find(flag);
  return it != c.flags.end() && it->second;
}

bool computer_ready(const webview::AppHandle& app) { return cache(app).computer == std::optional<std::string>("ready"); }

bool zorel_zorel_ready(const webview::AppHandle& app) {
  auto c = cache(app);
  auto it = c.flags.find("zorel_zorel");
  return it != c.flags.end() && it->second && c.computer == std::optional<std::string>("ready");
}

}  // namespace zorel_zorel_lib::flags
