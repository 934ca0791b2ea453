#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "corrin_quant/utils.h"

namespace corrin_quant {
namespace {

// Captures what the once-only target prints. The application registers its
// own logger under the target's name the same way.
class OnceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = spdlog::get(std::string(kOnceLogTarget));
    if (!logger_) {
      logger_ = std::make_shared<spdlog::logger>(std::string(kOnceLogTarget));
      spdlog::register_logger(logger_);
    }
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    logger_->sinks().clear();
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }

  int count(const std::string& line) const {
    const std::string all = out_.str();
    int n = 0;
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(OnceLogTest, ARepeatedWarningIsPrintedOnce) {
  once_log_warn("repeated warning A");
  once_log_warn(std::string("repeated warning A"));
  once_log_warn("another warning A");
  EXPECT_EQ(count("warning repeated warning A\n"), 1);
  EXPECT_EQ(count("warning another warning A\n"), 1);
}

TEST_F(OnceLogTest, EachLevelRemembersItsOwnTexts) {
  once_log_warn("same text B");
  once_log_info("same text B");
  once_log_debug("same text B");
  once_log_info("same text B");
  EXPECT_EQ(count("warning same text B\n"), 1);
  EXPECT_EQ(count("info same text B\n"), 1);
  EXPECT_EQ(count("debug same text B\n"), 1);
}

TEST_F(OnceLogTest, ATextSuppressedByTheLevelStaysSilentLater) {
  logger_->set_level(spdlog::level::err);
  once_log_warn("quiet warning C");
  logger_->set_level(spdlog::level::trace);
  once_log_warn("quiet warning C");
  EXPECT_EQ(count("quiet warning C"), 0);
}

TEST(OnceLogKey, DependsOnEveryByteAndTheLength) {
  EXPECT_EQ(once_log_key("abc"), once_log_key(std::string("abc")));
  EXPECT_NE(once_log_key("abc"), once_log_key("abd"));
  EXPECT_NE(once_log_key(""), once_log_key(std::string_view("\xFF", 1)));
  // Texts across the 8-byte word boundary.
  EXPECT_NE(once_log_key("1234567"), once_log_key("12345678"));
  EXPECT_NE(once_log_key("12345678"), once_log_key("123456789"));
}

TEST(UseNccl, AlwaysFalse) {
  ::setenv("CORRIN_NO_NCCL", "1", 1);
  EXPECT_FALSE(use_nccl());
  ::unsetenv("CORRIN_NO_NCCL");
  EXPECT_FALSE(use_nccl());
}

}  // namespace
}  // namespace corrin_quant
