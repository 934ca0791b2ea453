#include "account/account.h"

#include <webview/log.h>

#include "account/settings.h"
#include "brain/prompt.h"
#include "state/states.h"

namespace zorel_zorel_lib::account {

namespace {

auto log() { return webview::logger("zorel_zorel_lib::account"); }

}  // namespace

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
  // The agent's system prompt carries the new folder's notes.
  brain::refresh_prompt(app);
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

}  // namespace zorel_zorel_lib::account
