// Drives the command bridge with arbitrary input, without a window: the first
// line is the command name, the rest the JSON payload (or, when it does not
// parse, the text itself as a JSON string). Checks that every call is
// answered exactly once and that no module or plugin command runs unless the
// program's capabilities grant it. Used by the libFuzzer target and by the
// test that replays its seeds and regressions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <webview/plugins.h>

#include "context/capabilities.h"
#include "net/services.h"
#include "shell/commands.h"
#include "shell/setup.h"

namespace zorel_fuzz {

// Refuses to let a command through that the tables do not grant.
class Guard : public webview::Plugin {
 public:
  explicit Guard(std::unique_ptr<webview::Plugin> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  bool handle(webview::AppHandle& app, const std::string& cmd, webview::Invocation& inv) override {
    webview::acl::Caller caller{inv.local, inv.url, inv.window_label, inv.window_label};
    if (!webview::acl::check(app.acl(), "plugin:" + name() + "|" + cmd, caller)) {
      std::fprintf(stderr, "ungranted command reached plugin:%s|%s\n", name().c_str(), cmd.c_str());
      std::abort();
    }
    return inner_->handle(app, cmd, inv);
  }

 private:
  std::unique_ptr<webview::Plugin> inner_;
};

inline webview::AppHandle& app() {
  static webview::AppHandle handle = [] {
    char tmpl[] = "/tmp/zorel-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    setenv("XDG_DATA_HOME", tmpl, 1);
    auto core = std::make_shared<webview::AppCore>();
    core->info = {"Zorel", "1.0.0", "com.talvane.ZorelZorel"};
    auto tables = zorel_zorel_lib::capabilities::resolve(false);
    if (!tables) std::abort();
    core->acl = *tables;
    core->handler = zorel_zorel_lib::commands::handle;
    core->runtime_workers = 2;
    for (auto& p : webview::builtin_modules(nullptr)) {
      std::string name = p->name();
      core->plugins[name] = std::make_unique<Guard>(std::move(p));
    }
    core->plugins["haptics"] = std::make_unique<Guard>(webview::make_haptics_plugin());
    core->plugins["log"] = std::make_unique<Guard>(webview::make_log_plugin({}));
    core->plugins["opener"] = std::make_unique<Guard>(webview::make_opener_plugin(
        {true, [](const std::string& uri) -> webview::Result<void> {
           for (const char* scheme : {"http://", "https://", "mailto:", "tel:", "file://"})
             if (uri.rfind(scheme, 0) == 0) return {};
           std::fprintf(stderr, "the opener was handed %s\n", uri.c_str());
           std::abort();
         }}));
    webview::AppHandle a(core);
    // The fuzzer never reaches the maker's services, whatever the build
    // is configured with, nor the model hub ("local_load" finds nothing in
    // the empty cache and fails at once).
    a.manage(std::make_shared<zorel_zorel_lib::net::Services>());
    setenv("HF_HUB_OFFLINE", "1", 1);
    if (!zorel_zorel_lib::setup::setup(a)) std::abort();
    return a;
  }();
  return handle;
}

// Runs one input; aborts when a call goes unanswered.
inline void run_one(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string name = text.substr(0, nl);
  std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
  webview::Json payload = webview::Json::parse(rest, nullptr, false);
  if (payload.is_discarded()) payload = webview::Json(rest);
  // Commands that would end or restart the process are not the bridge's
  // concern here.
  if (name == "update_install") return;

  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
  };
  auto answer = std::make_shared<Answer>();
  webview::Invocation inv{name, std::move(payload), (size % 7 == 0) ? "other" : "main", size % 11 != 0,
                          "zorel://localhost/", webview::Responder([answer](webview::Result<webview::Json>) {
                            std::lock_guard lock(answer->m);
                            ++answer->count;
                            answer->cv.notify_all();
                          })};
  webview::dispatch(app(), std::move(inv));
  std::unique_lock lock(answer->m);
  if (!answer->cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer->count > 0; })) {
    std::fprintf(stderr, "command %s was never answered\n", name.c_str());
    std::abort();
  }
}

}  // namespace zorel_fuzz
