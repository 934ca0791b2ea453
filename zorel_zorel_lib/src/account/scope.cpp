#include "account/scope.h"

#include <glib.h>
#include <tamsin_agent/text.h>

#include "account/files.h"

namespace zorel_zorel_lib::account {

std::string trim_white_space(std::string_view text) {
  return std::string(tamsin_agent::text::valid_utf8(text) ? tamsin_agent::text::trim(text) : text);
}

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
  std::string trimmed = trim_white_space(email);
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

}  // namespace zorel_zorel_lib::account
