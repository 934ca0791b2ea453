// Collects what the package's log targets write while an object lives.
#pragma once

#include <algorithm>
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

class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<CollectSink>()) {
    for (const auto& t : targets) {
      auto l = zorel::log_target(t);
      l->sinks().push_back(sink_);
      previous_.push_back({l, l->level()});
      l->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [l, level] : previous_) {
      auto& sinks = l->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      l->set_level(level);
    }
  }
  std::vector<LogLine> lines() { return sink_->lines(); }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  std::string all_text() {
    std::string out;
    for (const auto& l : lines()) out += l.target + " " + l.text + "\n";
    return out;
  }

 private:
  std::shared_ptr<CollectSink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> previous_;
};

}  // namespace zorel_test
