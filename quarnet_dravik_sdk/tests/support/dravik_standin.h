// A stand-in for the document-database service on 127.0.0.1: records every
// POST it receives and answers with a configurable status and body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace dravik_test {

struct Received {
  std::string path;
  std::string api_key;
  std::string api_secret;
  std::string content_type;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
};

class Standin {
 public:
  Standin() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(m_);
        received_.push_back({req.path, req.get_header_value("X-Dravik-Api-Key"),
                             req.get_header_value("X-Dravik-Api-Secret"),
                             req.get_header_value("Content-Type"), req.body});
        auto it = replies_.find(req.path);
        if (it != replies_.end()) reply = it->second;
      }
      cv_.notify_all();
      res.status = reply.status;
      if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Standin() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(const std::string& path, Reply r) {
    std::lock_guard lock(m_);
    replies_[path] = std::move(r);
  }
  // Waits (generously) until at least n requests have arrived; returns them.
  std::vector<Received> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= n; });
    return received_;
  }
  std::vector<Received> received() {
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::map<std::string, Reply> replies_;
};

// A port on 127.0.0.1 that nothing listens on.
// A port the kernel handed out and took back, so a connection is refused.
inline std::string closed_base_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace dravik_test
