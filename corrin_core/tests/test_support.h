// Helpers shared by the engine's tests: result unwrapping, environment
// overrides, a scratch directory, and a capture of one log target.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "tessra_core/error.h"
#include "utils/log_target.h"

#include "test_files.h"

namespace corrin_test {

// The value of a result, or a test failure with the error's text.
template <class T, class E>
T unwrap(tl::expected<T, E> r) {
  if (!r) {
    if constexpr (std::is_same_v<E, tessra_core::Error>)
      ADD_FAILURE() << "unexpected error: " << r.error().message();
    else
      ADD_FAILURE() << "unexpected error";
    throw std::runtime_error("unwrap of an error");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The message of a failed result ("" and a test failure on success).
template <class T>
std::string error_text(const tessra_core::Result<T>& r) {
  if (r) {
    ADD_FAILURE() << "expected an error";
    return "";
  }
  return r.error().message();
}

using test_files::read_file;
using test_files::ScopedEnv;
using test_files::write_file;

// Records what one log target writes, at every level, while alive.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target)
      : logger_(corrin_core::utils::log_target(target)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)),
        old_level_(logger_->level()) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(old_level_);
  }
  // "<level> <message>" lines, oldest first.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has(const std::string& line) const {
    for (auto l : lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("corrin-") + std::to_string(::getpid()) + "-" +
                       info->test_suite_name() + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace corrin_test
