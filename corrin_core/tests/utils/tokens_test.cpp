#include "utils/tokens.h"

#include <gtest/gtest.h>

#include "test_support.h"

using corrin_core::pipeline::TokenSource;
using corrin_core::utils::get_token;
using corrin_test::LogCapture;
using corrin_test::ScopedEnv;
using corrin_test::unwrap;
using corrin_test::write_file;

namespace {

constexpr const char* kTarget = "corrin_core::utils::tokens";

class TokensTest : public corrin_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HF_HOME", (dir_ / "home").string());
    t1_.emplace("HF_TOKEN", std::nullopt);
    t2_.emplace("HF_HUB_TOKEN", std::nullopt);
  }
  void TearDown() override {
    t2_.reset();
    t1_.reset();
    home_.reset();
    TempDirTest::TearDown();
  }
  static std::optional<std::string> token(TokenSource::Value v) {
    return unwrap(get_token(TokenSource{std::move(v)}));
  }
  std::optional<ScopedEnv> home_, t1_, t2_;
};

TEST_F(TokensTest, LiteralIsTrimmed) {
  EXPECT_EQ(token(TokenSource::Literal{"  \n hf_abc \r\n"}), "hf_abc");
  EXPECT_EQ(token(TokenSource::Literal{"\xE2\x80\x83x\xC2\xA0"}), "x");
  EXPECT_EQ(token(TokenSource::Literal{"   "}), "");
  EXPECT_EQ(token(TokenSource::NoToken{}), std::nullopt);
}

TEST_F(TokensTest, EnvironmentVariableAndFile) {
  ScopedEnv v("MY_TOKEN_VAR", " t1 ");
  EXPECT_EQ(token(TokenSource::EnvVar{"MY_TOKEN_VAR"}), "t1");
  write_file(dir_ / "tok", "from file\n");
  EXPECT_EQ(token(TokenSource::FilePath{(dir_ / "tok").string()}), "from file");

  LogCapture log(kTarget);
  ScopedEnv unset("MY_MISSING_VAR", std::nullopt);
  EXPECT_EQ(token(TokenSource::EnvVar{"MY_MISSING_VAR"}), std::nullopt);
  EXPECT_TRUE(log.has("info Could not load token at \"MY_MISSING_VAR\", using no HF token."));
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(token(TokenSource::FilePath{missing}), std::nullopt);
  EXPECT_TRUE(log.has("info Could not load token at \"" + missing + "\", using no HF token."));
  write_file(dir_ / "binary", "\xFF\xFE");
  EXPECT_EQ(token(TokenSource::FilePath{(dir_ / "binary").string()}), std::nullopt);
}

TEST_F(TokensTest, HubCacheTokenOrder) {
  EXPECT_EQ(token(TokenSource::HubCacheToken{}), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "home"));  // the home is created
  write_file(dir_ / "home" / "token", "filetoken\n");
  EXPECT_EQ(token(TokenSource::HubCacheToken{}), "filetoken");
  t2_.emplace("HF_HUB_TOKEN", "second");
  EXPECT_EQ(token(TokenSource::HubCacheToken{}), "second");
  // An empty HF_TOKEN is a present, empty token: the others are not consulted.
  t1_.emplace("HF_TOKEN", "");
  EXPECT_EQ(token(TokenSource::HubCacheToken{}), "");
}

TEST(TokenRetrievalErrorTest, Texts) {
  corrin_core::utils::TokenRetrievalError e;
  EXPECT_EQ(e.message(), "No home directory.");
  EXPECT_EQ(e.debug_text(), "HomeDirectoryMissing");
}

}  // namespace
