// Collects what the package's log targets write while an object lives.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "log.h"

namespace zorel_test {

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CollectSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Every log target of the package writes into one sink for the whole test
// run, installed before main() and never removed, so threads still logging
// after a test cannot race a change of the sink list. A LogCapture sees the
// lines written during its life.
inline std::shared_ptr<CollectSink> shared_sink() {
  static const std::shared_ptr<CollectSink> sink = [] {
    auto s = std::make_shared<CollectSink>();
    for (const char* t : {"zorel", "zorel::hf_cache", "zorel::pulse::client",
                          "zorel::inference::engine", "zorel::inference::token",
                          "quarnet_dravik_sdk::client"}) {
      auto l = zorel::log_target(t);
      l->sinks().push_back(s);
      l->set_level(spdlog::level::trace);
    }
    return s;
  }();
  return sink;
}
inline const bool kSinkInstalled = (shared_sink(), true);

class LogCapture {
 public:
  explicit LogCapture(const std::vector<std::string>& targets)
      : targets_(targets.begin(), targets.end()), start_(shared_sink()->lines().size()) {}
  std::vector<LogLine> lines() {
    const auto all = shared_sink()->lines();
    std::vector<LogLine> out;
    for (std::size_t i = start_; i < all.size(); ++i)
      if (targets_.empty() || std::find(targets_.begin(), targets_.end(), all[i].target) != targets_.end())
        out.push_back(all[i]);
    return out;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  // Waits (generously) for a line written by another thread.
  bool wait_for(spdlog::level::level_enum level, const std::string& text) {
    for (int i = 0; i < 4000; ++i) {
      if (has(level, text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string all_text() {
    std::string out;
    for (const auto& l : lines()) out += l.target + " " + l.text + "\n";
    return out;
  }

 private:
  std::vector<std::string> targets_;
  std::size_t start_;
};

}  // namespace zorel_test
