// A hub stand-in on 127.0.0.1 for tests: repository listings and file
// downloads with the headers a hub sends, optional token checks, a connection
// dropped part-way through a file, and lying hashes on demand.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/digest.h"

namespace hub_test {

class StandInHub {
 public:
  struct File {
    std::string content;
    std::optional<std::string> etag;  // default: sha256 of the content
  };

  StandInHub() {
    server_.Get(R"(/api/models/([^/]+/[^/]+)/revision/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) { listing(req, res); });
    auto file = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", file);  // HEAD too
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StandInHub() {
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void add(const std::string& repo, const std::string& path, std::string content,
           std::optional<std::string> etag = std::nullopt) {
    std::lock_guard lock(mu_);
    repos_[repo].push_back(path);
    files_[repo + "\n" + path] = File{std::move(content), std::move(etag)};
  }
  // Every request must carry "Authorization: Bearer <token>" (401 otherwise).
  void require_token(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  // Listings answer with this status (0: normally).
  void fail_listings_with(int status) { listing_status_ = status; }
  // The next body sent is cut after this many bytes (the connection drops).
  void drop_next_body_after(size_t bytes) { drop_after_ = bytes; }

  static constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

  std::atomic<int> requests{0};
  std::atomic<int> body_requests{0};
  std::mutex mu_;
  std::vector<std::string> range_headers;   // Range of each GET of a file ("" when none)
  std::vector<std::string> auth_headers;    // Authorization of each request

 private:
  bool authorised(const httplib::Request& req, httplib::Response& res) {
    ++requests;
    std::lock_guard lock(mu_);
    auth_headers.push_back(req.get_header_value("Authorization"));
    if (token_ && req.get_header_value("Authorization") != "Bearer " + *token_) {
      res.status = 401;
      res.set_content("Invalid credentials", "text/plain");
      return false;
    }
    return true;
  }

  void listing(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    if (int st = listing_status_) {
      res.status = st;
      res.set_content("listing failed", "text/plain");
      return;
    }
    std::lock_guard lock(mu_);
    auto it = repos_.find(req.matches[1]);
    if (it == repos_.end()) {
      res.status = 404;
      res.set_content("Repository not found", "text/plain");
      return;
    }
    nlohmann::json j;
    j["sha"] = kCommit;
    j["siblings"] = nlohmann::json::array();
    for (const auto& f : it->second) j["siblings"].push_back({{"rfilename", f}});
    res.set_content(j.dump(), "application/json");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    File f;
    {
      std::lock_guard lock(mu_);
      auto it = files_.find(std::string(req.matches[1]) + "\n" + std::string(req.matches[3]));
      if (it == files_.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        res.set_content("Entry not found", "text/plain");
        return;
      }
      f = it->second;
      if (req.method == "GET") range_headers.push_back(req.get_header_value("Range"));
    }
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"" + f.etag.value_or(hub::sha256_hex(f.content)) + "\"");
    if (req.method == "HEAD") {
      res.set_content(f.content, "application/octet-stream");  // length only
      return;
    }
    ++body_requests;
    auto content = std::make_shared<std::string>(std::move(f.content));
    size_t drop = drop_after_.exchange(0);
    auto sent = std::make_shared<size_t>(0);
    res.set_content_provider(
        content->size(), "application/octet-stream",
        [content, drop, sent](size_t offset, size_t length, httplib::DataSink& sink) {
          size_t n = std::min<size_t>(length, 64 * 1024);
          if (drop && *sent + n > drop) {
            n = drop - *sent;
            if (n) sink.write(content->data() + offset, n);
            return false;  // drops the connection
          }
          *sent += n;
          return sink.write(content->data() + offset, n);
        });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::map<std::string, std::vector<std::string>> repos_;
  std::map<std::string, File> files_;
  std::optional<std::string> token_;
  std::atomic<size_t> drop_after_{0};
  std::atomic<int> listing_status_{0};
};

}  // namespace hub_test
