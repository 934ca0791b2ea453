#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "stand_in_hub.h"
#include "utils/test_tokenizer.h"

namespace corrin_core::pipeline::gguf_test {
namespace {

namespace fs = std::filesystem;
using corrin_test::error_text;
using corrin_test::ScopedEnv;

// Every test has its own hub home and cache and a stand-in hub on loopback.
class GGUFHubTest : public corrin_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HF_HOME", (dir_ / "home").string());
    cache_.emplace("HF_HUB_CACHE", (dir_ / "cache").string());
    offline_.emplace("HF_HUB_OFFLINE", std::nullopt);
    token_.emplace("HF_TOKEN", std::nullopt);
    token2_.emplace("HF_HUB_TOKEN", std::nullopt);
    endpoint_.emplace("HF_ENDPOINT", hub_.endpoint());
    const auto bytes = tiny_file(tiny_metadata());
    gguf_ = std::string(bytes.begin(), bytes.end());
  }
  void TearDown() override {
    endpoint_.reset();
    token2_.reset();
    token_.reset();
    offline_.reset();
    cache_.reset();
    home_.reset();
    TempDirTest::TearDown();
  }

  Result<SharedPipeline> load(GGUFLoaderSettings s, std::optional<std::string> revision = {}) {
    GGUFLoader loader(std::move(s), fake_qwen_builders());
    return loader.load_model_from_hf(std::move(revision), TokenSource{TokenSource::NoToken{}},
                                     utils::ModelDType(), Device::cpu(), true, no_mapping(),
                                     std::nullopt, std::nullopt);
  }
  fs::path snapshot(const std::string& folder) {
    return dir_ / "cache" / folder / "snapshots" / hub_test::StandInHub::kCommit;
  }

  hub_test::StandInHub hub_;
  std::string gguf_;
  std::optional<ScopedEnv> home_, cache_, offline_, token_, token2_, endpoint_;
};

TEST_F(GGUFHubTest, FetchesTheFilesIntoTheCacheAndLoadsThem) {
  hub_.add("org/tiny-GGUF", "m.gguf", gguf_);
  hub_.add("org/tiny-GGUF", "generation_config.json", R"({"temperature": 0.25, "top_k": 7})");
  hub_.add("org/tiny-GGUF", "tokenizer_config.json", R"({"chat_template": "unused"})");
  SharedPipeline h = unwrap(load(qwen_settings("org/tiny-GGUF", {"m.gguf"})));
  GGUFPipeline& p = as_gguf(h);
  EXPECT_EQ(p.name(), "org/tiny-GGUF");
  EXPECT_TRUE(fs::is_regular_file(snapshot("models--org--tiny-GGUF") / "m.gguf"));
  // Without a tokenizer repository no template file is taken: the stored
  // template is used. The generation configuration is still read.
  EXPECT_FALSE(fs::exists(snapshot("models--org--tiny-GGUF") / "tokenizer_config.json"));
  EXPECT_EQ(std::get<std::string>(p.get_chat_template()->chat_template->value), gf::kChatMl);
  const auto defaults = p.generation_defaults();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->temperature, 0.25);
  EXPECT_EQ(defaults->top_k, 7u);
}

TEST_F(GGUFHubTest, ATokenizerRepositoryGivesTheTemplateFiles) {
  hub_.add("org/tiny-GGUF", "m.gguf", gguf_);
  hub_.add("org/base", "tokenizer_config.json", R"({"eos_token": "<|im_end|>"})");
  hub_.add("org/base", "chat_template.jinja", "{{ 'from the jinja file' }}");
  auto s = qwen_settings("org/tiny-GGUF", {"m.gguf"});
  s.tok_model_id = "org/base";
  SharedPipeline h = unwrap(load(s, "main"));
  GGUFPipeline& p = as_gguf(h);
  EXPECT_EQ(p.name(), "org/base");
  // Both files are fetched; the template is the .jinja file's.
  EXPECT_TRUE(fs::is_regular_file(snapshot("models--org--base") / "tokenizer_config.json"));
  EXPECT_EQ(std::get<std::string>(p.get_chat_template()->chat_template->value),
            "{{ 'from the jinja file' }}");
}

TEST_F(GGUFHubTest, ATokenizerFileWinsOverTheMetadata) {
  // No tokenizer keys in the file: reading them would fail the load.
  KeyValues kv = tiny_metadata();
  std::erase_if(kv, [](const auto& e) { return e.first.starts_with("tokenizer."); });
  const auto bytes = tiny_file(kv);
  hub_.add("org/tiny-GGUF", "m.gguf", std::string(bytes.begin(), bytes.end()));
  hub_.add("org/base", "tokenizer.json", corrin_test::tokenizer_json());
  hub_.add("org/base", "tokenizer_config.json",
           R"({"chat_template": "{{ messages[0]['content'] }}", "eos_token": "<|im_end|>"})");
  auto s = qwen_settings("org/tiny-GGUF", {"m.gguf"});
  s.tok_model_id = "org/base";
  SharedPipeline h = unwrap(load(s));
  GGUFPipeline& p = as_gguf(h);
  EXPECT_EQ(unwrap(p.tokenizer()->encode("ab", false)), (std::vector<uint32_t>{4}));
  EXPECT_EQ(p.get_metadata()->eos_tokens, (std::vector<uint32_t>{11}));
  EXPECT_EQ(std::get<std::string>(p.get_chat_template()->chat_template->value),
            "{{ messages[0]['content'] }}");

  // Without the tokenizer repository the metadata is needed, and missing.
  EXPECT_EQ(error_text(load(qwen_settings("org/tiny-GGUF", {"m.gguf"}))),
            "Tokenizer is missing required props");
}

TEST_F(GGUFHubTest, LoadsFromTheHubCacheWhenOffline) {
  const fs::path folder = dir_ / "cache" / "models--org--tiny-GGUF";
  write_gguf(snapshot("models--org--tiny-GGUF") / "m.gguf",
             std::vector<uint8_t>(gguf_.begin(), gguf_.end()));
  corrin_test::write_file(folder / "refs" / "main", std::string(hub_test::StandInHub::kCommit));
  offline_.emplace("HF_HUB_OFFLINE", "1");
  SharedPipeline h = unwrap(load(qwen_settings("org/tiny-GGUF", {"m.gguf"})));
  EXPECT_EQ(as_gguf(h).get_metadata()->num_hidden_layers, gf::kTiny.layers);
  EXPECT_EQ(hub_.requests.load(), 0);
}

TEST_F(GGUFHubTest, RefusalsAndMissingFiles) {
  hub_.add("org/tiny-GGUF", "m.gguf", gguf_);
  auto s = qwen_settings("org/tiny-GGUF", {"m.gguf"});
  s.chat_template = "template.txt";
  EXPECT_EQ(error_text(load(s)), "Specified chat template file must end with .json or .jinja");

  const std::string missing = error_text(load(qwen_settings("org/tiny-GGUF", {"absent.gguf"})));
  EXPECT_NE(missing.find("absent.gguf"), std::string::npos) << missing;
  EXPECT_NE(missing.find("404"), std::string::npos) << missing;
}

}  // namespace
}  // namespace corrin_core::pipeline::gguf_test
