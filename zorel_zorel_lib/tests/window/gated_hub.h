// A model hub on 127.0.0.1 serving one file of one repository, which holds
// back the second half of the file's body until the test opens the gate: the
// download is then under way for as long as the test needs to watch it,
// without any timing.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include <hub/digest.h>

namespace zorel_window_test {

class GatedHub {
 public:
  static constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";

  GatedHub(std::string repo, std::string file, std::string content)
      : repo_(std::move(repo)), file_(std::move(file)), content_(std::make_shared<std::string>(std::move(content))) {
    server_.Get("/api/models/" + literal(repo_) + R"(/revision/([^/]+))",
                [this](const httplib::Request&, httplib::Response& res) {
                  nlohmann::json j{{"sha", kCommit}, {"siblings", {{{"rfilename", file_}}}}};
                  res.set_content(j.dump(), "application/json");
                });
    server_.Get("/" + literal(repo_) + R"(/resolve/([^/]+)/)" + literal(file_),
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~GatedHub() {
    open();
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Lets every held body go on.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // A route pattern matching exactly `text`.
  static std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"" + hub::sha256_hex(*content_) + "\"");
    if (req.method == "HEAD") {
      res.set_content(*content_, "application/octet-stream");  // the length only
      return;
    }
    auto content = content_;
    const std::size_t half = content->size() / 2;
    res.set_content_provider(content->size(), "application/octet-stream",
                             [this, content, half](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= half) {
                                 std::unique_lock lock(mutex_);
                                 changed_.wait(lock, [this] { return open_; });
                               }
                               std::size_t end = offset < half ? half : content->size();
                               std::size_t n = std::min(length, end - offset);
                               return sink.write(content->data() + offset, n);
                             });
  }

  std::string repo_, file_;
  std::shared_ptr<std::string> content_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace zorel_window_test
