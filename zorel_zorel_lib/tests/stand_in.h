// Loopback stand-ins of the maker's services for the tests, and catchers for
// what the program emits: the events the page would receive and the lines
// the log targets write.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <nlohmann/json.hpp>

#include <webview/app.h>
#include <webview/log.h>

namespace zorel_test {

// An HTTP server on 127.0.0.1 with a free port. Routes are set by method and
// exact path; unknown routes answer 404. Every request is recorded.
class StandIn {
 public:
  struct Seen {
    std::string method, path, body, authorization, content_type, accept;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  StandIn() {
    auto any = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", any);
    server_.Post(".*", any);
    server_.Delete(".*", any);
    server_.Patch(".*", any);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = std::move(h);
  }
  // A route answering with a fixed status and body.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    on(method, path, [status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type.c_str());
    });
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.get_header_value("Accept")});
      auto it = routes_.find(req.method + " " + req.path);
      if (it != routes_.end()) h = it->second;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

// A loopback origin where nothing listens: requests fail at once.
inline std::string closed_origin() {
  std::string origin;
  {
    StandIn gone;
    origin = gone.origin();
  }
  return origin;
}

// Collects the events the page would receive (through the page-global event
// function) when installed into an application core.
class EventCatcher : public webview::ScriptRunner, public webview::MainThread {
 public:
  static std::shared_ptr<EventCatcher> install(webview::AppCore& core) {
    auto c = std::make_shared<EventCatcher>();
    core.scripts = c;
    core.main = c;
    core.event_function = "__zorelEvent";
    return c;
  }
  void post(std::function<void()> fn) override { fn(); }
  void run_script(const std::string&, std::string script) override { run_script_all(std::move(script)); }
  void run_script_all(std::string script) override {
    static const std::string head = "window.__zorelEvent(";
    auto at = script.find(head);
    if (at == std::string::npos) return;
    std::string args = script.substr(at + head.size());
    if (args.size() >= 2 && args.compare(args.size() - 2, 2, ");") == 0) args.resize(args.size() - 2);
    auto pair = nlohmann::ordered_json::parse("[" + args + "]", nullptr, false);
    std::lock_guard lock(mu_);
    if (pair.is_array() && pair.size() == 2) events_.emplace_back(pair[0].get<std::string>(), pair[1]);
    texts_ += script;
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }
  // Everything sent to the page, as text.
  std::string text() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::string texts_;
};

// Collects every line written by the given log targets while it lives.
// Keep it alive until the tasks that may log have ended.
class LogCatcher {
 public:
  explicit LogCatcher(std::vector<std::string> targets) : targets_(std::move(targets)) {
    sink_ = std::make_shared<Sink>();
    sink_->set_pattern("%l %n %v");
    for (const auto& t : targets_) {
      auto l = webview::logger(t);
      levels_.push_back(l->level());
      l->set_level(spdlog::level::trace);
      l->sinks().push_back(sink_);
    }
  }
  ~LogCatcher() {
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      auto l = webview::logger(targets_[i]);
      std::erase(l->sinks(), sink_);
      l->set_level(levels_[i]);
    }
  }
  std::string text() const { return sink_->text(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      text_.append(buf.data(), buf.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::vector<std::string> targets_;
  std::vector<spdlog::level::level_enum> levels_;
  std::shared_ptr<Sink> sink_;
};

inline std::vector<std::string> app_log_targets() {
  return {"zorel_zorel_lib::account", "zorel_zorel_lib::flags", "zorel_zorel_lib::update", "zorel_zorel_lib::setup",
          "webview"};
}

}  // namespace zorel_test
