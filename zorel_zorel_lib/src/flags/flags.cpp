#include "flags/flags.h"

#include <filesystem>
#include <mutex>

#include <webview/log.h>

#include "account/account.h"
#include "account/scope.h"
#include "account/settings.h"
#include "net/http.h"
#include "net/services.h"

namespace zorel_zorel_lib::flags {

namespace fs = std::filesystem;

namespace {

auto log() { return webview::logger("zorel_zorel_lib::flags"); }

// Serialises every read-modify-write of flags.json in the process; never
// held across a network request.
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}

// The record at `path`; the default when missing or malformed.
Cache read_cache(const fs::path& path) {
  auto text = settings::read_text(path);
  if (!text) return {};
  auto doc = settings::parse_document(*text);
  if (!doc) return {};
  return decode_cache(*doc).value_or(Cache{});
}

}  // namespace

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

nlohmann::ordered_json encode_cache(const Cache& c) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  for (const auto& [name, on] : c.flags) f[name] = on;  // std::map: ascending byte order
  doc["flags"] = std::move(f);
  doc["computer"] = c.computer ? nlohmann::ordered_json(*c.computer) : nlohmann::ordered_json(nullptr);
  return doc;
}

Cache cache(const webview::AppHandle& app) {
  if (!account::signed_in(app)) return {};
  auto p = settings::scoped_path(app, "flags.json");
  if (!p) return {};
  return read_cache(*p);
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

void update(const webview::AppHandle& app, const std::string& email, const Change& change) {
  auto account = account::signed_in(app);
  if (!account || account->email != email) return;
  // The folder comes from the e-mail checked above, not from a second
  // reading of account.json: an account change between the two must not
  // put this account's flags into the next account's folder.
  const fs::path folder = account::scope_path(account::data_root(app), email);
  std::lock_guard lock(cache_lock());
  auto written = [&]() -> webview::Result<void> {
    WEBVIEW_TRY(settings::create_folder(folder));
    Cache c = read_cache(folder / "flags.json");
    if (change.flags) c.flags = *change.flags;
    if (change.computer) c.computer = *change.computer;
    return settings::write(folder / "flags.json", encode_cache(c));
  }();
  if (!written) log()->warn("could not save the flags: {}", written.error());
}

std::optional<std::map<std::string, bool>> flags_of_answer(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto f = answer.find("flags");
  if (f == answer.end() || !f->is_object()) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [name, value] : f->items())
    if (value.is_boolean()) out[name] = value.get<bool>();
  return out;
}

void refresh(const webview::AppHandle& app) {
  auto account = account::signed_in(app);
  if (!account) return;
  net::Request req;
  req.url = net::services(app).flags + "/v1/client/flags";
  req.headers = {"Authorization: Bearer " + account->access_token};
  req.timeout = std::chrono::seconds(10);
  auto reply = net::send(req);
  if (!reply) {
    log()->warn("could not load the flags: {}", reply.error());
  } else if (reply->status == 401) {
    account::expire(app);
    return;
  } else if (!reply->success()) {
    log()->warn("flags answered {}", reply->status_text());
  } else {
    // A name that occurs twice counts with its last value, which is what the
    // lenient parse gives.
    auto answer = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_discarded()) {
      if (auto map = flags_of_answer(answer)) update(app, account->email, Change{std::move(*map), std::nullopt});
    }
  }
  if (enabled(app, "zorel_zorel")) {
    if (auto status = app.state<ComputerStatus>(); status && status->refresh) status->refresh(app);
  }
}

}  // namespace zorel_zorel_lib::flags
