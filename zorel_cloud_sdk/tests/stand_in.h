// A loopback stand-in of the console for the tests, and a catcher of the
// lines the client logs.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>
#include <webview/log.h>

namespace cloud_test {

template <class T, class E>
T unwrap(tl::expected<T, E> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error";
    return T{};
  }
  return std::move(*r);
}

// Routes by method and exact path; unknown routes answer 404. Every request
// is recorded.
class StandIn {
 public:
  struct Seen {
    std::string method, path, body, authorization, content_type;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  StandIn() {
    auto any = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", any);
    server_.Post(".*", any);
    server_.Patch(".*", any);
    server_.Delete(".*", any);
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
  void reply(const std::string& method, const std::string& path, int status, std::string body) {
    on(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }
  // Answers each request with the next of `replies` (the last repeats).
  void replies(const std::string& method, const std::string& path, std::vector<std::pair<int, std::string>> replies) {
    auto n = std::make_shared<std::size_t>(0);
    on(method, path, [replies, n](const httplib::Request&, httplib::Response& res) {
      const auto& r = replies[std::min(*n, replies.size() - 1)];
      ++*n;
      res.status = r.first;
      if (!r.second.empty()) res.set_content(r.second, "application/json");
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
                       req.get_header_value("Content-Type")});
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

class LogCatcher {
 public:
  explicit LogCatcher(std::string target) : target_(std::move(target)) {
    sink_ = std::make_shared<Sink>();
    sink_->set_pattern("%l %v");
    auto l = webview::logger(target_);
    level_ = l->level();
    l->set_level(spdlog::level::trace);
    l->sinks().push_back(sink_);
  }
  ~LogCatcher() {
    auto l = webview::logger(target_);
    std::erase(l->sinks(), sink_);
    l->set_level(level_);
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
  std::string target_;
  spdlog::level::level_enum level_{};
  std::shared_ptr<Sink> sink_;
};

}  // namespace cloud_test
