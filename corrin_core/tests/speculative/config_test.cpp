#include "speculative/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand_in_hub.h"
#include "test_support.h"

namespace fs = std::filesystem;
using corrin_core::MtpConfig;
using corrin_core::mtp_weight_files;
using corrin_test::error_text;
using corrin_test::ScopedEnv;
using corrin_test::unwrap;
using corrin_test::write_file;

namespace {

TEST(MtpWeightFilesTest, KeepsSafetensorsSortedByBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> listing;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"shards in any listing order",
       {"model-00002-of-00002.safetensors", "config.json", "model-00001-of-00002.safetensors"},
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"index and other files left out",
       {"model.safetensors.index.json", "a.bin", "README.md", "w.safetensors"},
       {"w.safetensors"}},
      {"suffix is exact and case-sensitive",
       {"x.SAFETENSORS", "x.safetensor", "safetensors", ".safetensors", "b/z.safetensors"},
       {".safetensors", "b/z.safetensors"}},
      {"byte order, not natural order", {"b.safetensors", "B.safetensors", "a.safetensors"},
       {"B.safetensors", "a.safetensors", "b.safetensors"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mtp_weight_files(c.listing), c.kept);
  }
}

// Every test has its own hub home and cache, and a stand-in hub.
class MtpResolveTest : public corrin_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.push_back(std::make_unique<ScopedEnv>("HF_HOME", (dir_ / "home").string()));
    env_.push_back(std::make_unique<ScopedEnv>("HF_HUB_CACHE", (dir_ / "cache").string()));
    env_.push_back(std::make_unique<ScopedEnv>("HF_HUB_OFFLINE", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("HF_TOKEN", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("HF_HUB_TOKEN", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("HF_ENDPOINT", server_.endpoint()));
  }
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
    TempDirTest::TearDown();
  }
  static MtpConfig mtp(std::string id) { return MtpConfig{std::nullopt, std::move(id)}; }
  fs::path snapshot(const std::string& org, const std::string& name) const {
    return dir_ / "cache" / ("models--" + org + "--" + name) / "snapshots" /
           hub_test::StandInHub::kCommit;
  }

  hub_test::StandInHub server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(MtpResolveTest, LocalPathsResolveToThemselvesWithoutTheHub) {
  write_file(dir_ / "assistant" / "notes.txt", "no weights here");
  const std::vector<std::string> ids = {
      (dir_ / "assistant").string(),             // an existing folder without weights
      (dir_ / "assistant" / "notes.txt").string(),  // an existing file
      (dir_ / "not-yet").string(),               // absolute, missing
      "./relative/missing",                       // relative, missing
      ".hidden-missing",
  };
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(unwrap(mtp(id).resolve_path()), fs::path(id));
  }
  EXPECT_EQ(server_.requests.load(), 0);
}

TEST_F(MtpResolveTest, HubRepositoryFetchesConfigWeightsAndGenerationConfig) {
  server_.add("org/mtp", "config.json", R"({"a":1})");
  server_.add("org/mtp", "model-00002-of-00002.safetensors", "second");
  server_.add("org/mtp", "model-00001-of-00002.safetensors", "first");
  server_.add("org/mtp", "model.safetensors.index.json", "{}");
  server_.add("org/mtp", "generation_config.json", R"({"num_assistant_tokens":3})");
  const fs::path dir = unwrap(mtp("org/mtp").resolve_path());
  EXPECT_EQ(dir, snapshot("org", "mtp"));
  for (const char* f : {"config.json", "model-00001-of-00002.safetensors",
                        "model-00002-of-00002.safetensors", "generation_config.json"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_FALSE(fs::exists(dir / "model.safetensors.index.json"));
}

TEST_F(MtpResolveTest, MissingGenerationConfigIsFine) {
  server_.add("org/mtp", "config.json", "{}");
  server_.add("org/mtp", "w.safetensors", "w");
  const fs::path dir = unwrap(mtp("org/mtp").resolve_path());
  EXPECT_TRUE(fs::exists(dir / "w.safetensors"));
  EXPECT_FALSE(fs::exists(dir / "generation_config.json"));
}

TEST_F(MtpResolveTest, RepositoryWithoutSafetensorsIsRefused) {
  server_.add("org/bin", "config.json", "{}");
  server_.add("org/bin", "pytorch_model.bin", "w");
  server_.add("org/bin", "model.safetensors.index.json", "{}");
  EXPECT_EQ(error_text(mtp("org/bin").resolve_path()),
            "MTP model `org/bin` does not contain safetensors weights");
}

TEST_F(MtpResolveTest, BareAndEmptyIdsGoToTheHub) {
  // Not local: none of them exists here, so the hub's refusal comes back.
  for (const std::string id : {"", "bare-name", "org/absent"}) {
    SCOPED_TRACE(id);
    const std::string text = error_text(mtp(id).resolve_path());
    EXPECT_NE(text.find("Hugging Face"), std::string::npos) << text;
  }
  server_.add("org/mtp", "config.json", "{}");
  server_.add("org/mtp", "w.safetensors", "w");
  EXPECT_EQ(unwrap(mtp("org/mtp").resolve_path()), snapshot("org", "mtp"));
}

}  // namespace
