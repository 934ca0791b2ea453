// A model hub on 127.0.0.1 for the model-load tests: repository listings,
// file metadata and downloads (ranged requests resume), where each download
// can be scripted to stall part-way (holding the connection open until the
// next request of the hub client, or the end of the test) or to drop the
// connection part-way.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hub/digest.h>
#include <nlohmann/json.hpp>

namespace zorel_test {

class HubStandIn {
 public:
  // What one download of a file does after sending `bytes` bytes of its body.
  struct Script {
    enum class Kind { Serve, Stall, Drop } kind = Kind::Serve;
    std::size_t bytes = 0;
  };
  static constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";

  HubStandIn() {
    server_.Get(R"(/api/models/([^/]+/[^/]+)/revision/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) { listing(req, res); });
    server_.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HubStandIn() {
    end_stalls();
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void add(const std::string& repo, const std::string& file, std::string content) {
    std::lock_guard lock(mu_);
    repos_[repo].push_back(file);
    files_[repo + "\n" + file] = std::move(content);
  }
  // The next downloads, in order; once used up, downloads are served whole.
  void script(std::vector<Script> s) {
    std::lock_guard lock(mu_);
    scripts_.assign(s.begin(), s.end());
  }
  // Drops every stalled download now and stalls none from here on.
  void end_stalls() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }
  // True while a stalled download holds its connection.
  bool stalled() const { return stalled_.load() > 0; }
  // Downloads that have stalled so far.
  int stalls() const { return stalls_.load(); }
  // The Range header of every download ("" when none), in order.
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  int downloads() {
    std::lock_guard lock(mu_);
    return static_cast<int>(ranges_.size());
  }

 private:
  // Any new request of the client ends the stalled downloads: the client has
  // given up on them.
  void release_stalls() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  void listing(const httplib::Request& req, httplib::Response& res) {
    release_stalls();
    std::lock_guard lock(mu_);
    auto it = repos_.find(req.matches[1]);
    if (it == repos_.end()) {
      res.status = 404;
      return;
    }
    nlohmann::json j;
    j["sha"] = kCommit;
    j["siblings"] = nlohmann::json::array();
    for (const auto& f : it->second) j["siblings"].push_back({{"rfilename", f}});
    res.set_content(j.dump(), "application/json");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" || req.get_header_value("Range").empty()) release_stalls();
    std::string content;
    Script s;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      auto it = files_.find(std::string(req.matches[1]) + "\n" + std::string(req.matches[3]));
      if (it == files_.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        return;
      }
      content = it->second;
      generation = generation_;
      if (req.method == "GET") {
        ranges_.push_back(req.get_header_value("Range"));
        if (!scripts_.empty()) {
          s = scripts_.front();
          scripts_.pop_front();
        }
      }
    }
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"" + hub::sha256_hex(content) + "\"");
    if (req.method == "HEAD") {
      res.set_content(content, "application/octet-stream");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(content));
    auto sent = std::make_shared<std::size_t>(0);
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [this, body, sent, s, generation](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::size_t n = std::min<std::size_t>(length, 4096);
          if (s.kind != Script::Kind::Serve && *sent + n > s.bytes) {
            n = s.bytes - *sent;
            if (n && !sink.write(body->data() + offset, n)) return false;
            *sent += n;
            if (s.kind == Script::Kind::Stall) {
              ++stalled_;
              ++stalls_;
              std::unique_lock lock(mu_);
              cv_.wait(lock, [&] { return closing_ || generation_ != generation; });
              --stalled_;
            }
            return false;  // the connection drops
          }
          *sent += n;
          return sink.write(body->data() + offset, n);
        });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::uint64_t generation_ = 0;
  std::atomic<int> stalled_{0};
  std::atomic<int> stalls_{0};
  std::map<std::string, std::vector<std::string>> repos_;
  std::map<std::string, std::string> files_;
  std::deque<Script> scripts_;
  std::vector<std::string> ranges_;
};

}  // namespace zorel_test
