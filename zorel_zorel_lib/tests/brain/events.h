// Captures the events an application handle emits, in order, for the brain's
// tests: a script runner that reads back the event function's calls.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <webview/app.h>

namespace zorel_test {

class EventLog : public webview::ScriptRunner {
 public:
  // Routes every event of `core` here.
  static std::shared_ptr<EventLog> attach(webview::AppCore& core) {
    auto log = std::make_shared<EventLog>();
    core.scripts = log;
    core.event_function = "__ev";
    return log;
  }
  void run_script(const std::string&, std::string) override {}
  void run_script_all(std::string script) override {
    // window.__ev&&window.__ev("name",{...});
    const std::string head = "window.__ev&&window.__ev(";
    if (script.rfind(head, 0) != 0) return;
    std::string args = script.substr(head.size(), script.size() - head.size() - 2);
    auto comma = args.find("\",");
    std::lock_guard lock(mutex_);
    events_.emplace_back(args.substr(1, comma - 1), webview::Json::parse(args.substr(comma + 2)));
  }
  std::vector<std::pair<std::string, webview::Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<webview::Json> named(const std::string& name) const {
    std::vector<webview::Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, webview::Json>> events_;
};

}  // namespace zorel_test
