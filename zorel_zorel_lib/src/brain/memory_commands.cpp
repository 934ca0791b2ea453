#include "brain/memory_commands.h"

#include "account/settings.h"
#include "brain/prompt.h"

namespace zorel_zorel_lib::brain {

namespace {
using OJson = nlohmann::ordered_json;
}  // namespace

namespace memory {

OJson memory_list(MemoryStore& store) {
  OJson a = OJson::array();
  for (const auto& e : store.list()) a.push_back(to_json(e));
  return a;
}

OJson memory_get(MemoryStore& store, const std::string& name) {
  auto e = store.read(name);
  return e ? to_json(*e) : OJson(nullptr);
}

webview::Result<OJson> memory_save(const webview::AppHandle& app, MemoryStore& store, const OJson& draft) {
  auto d = WEBVIEW_TRY(draft_from_json(draft));
  auto saved = store.write(std::move(d));
  if (!saved) return webview::fail(saved.error().text());
  refresh_prompt(app);
  return to_json(*saved);
}

webview::Result<OJson> memory_forget(const webview::AppHandle& app, MemoryStore& store, const std::string& name) {
  auto r = store.forget(name);
  if (!r) return webview::fail(r.error().text());
  refresh_prompt(app);
  return OJson(nullptr);
}

OJson memory_forget_all(const webview::AppHandle& app, MemoryStore& store) {
  std::error_code ec;
  fs::directory_iterator it(store.dir(), ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() != ".md") continue;
      std::error_code rec;
      fs::remove(it->path(), rec);  // a file that cannot be removed stays
    }
  }
  refresh_prompt(app);
  return nullptr;
}

webview::Result<OJson> memory_cloud_set(const webview::AppHandle& app, bool on) {
  settings::Settings s = settings::current(app);
  s.cloud_memory = on;
  WEBVIEW_TRY(settings::save_settings(app, s));
  return settings::settings_view(settings::current(app));
}

}  // namespace memory

}  // namespace zorel_zorel_lib::brain
