#include "pipeline/chat_template/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test_support.h"

using corrin_core::pipeline::AddedTokensDecoder;
using corrin_core::pipeline::ChatTemplate;
using corrin_core::pipeline::GenerationConfig;
using corrin_core::pipeline::TokenIdOrList;
using corrin_test::unwrap;

namespace {

TEST(ChatTemplateRecordTest, EmptyObjectLeavesEveryFieldAbsent) {
  auto t = unwrap(ChatTemplate::from_json_text("{}"));
  EXPECT_FALSE(t.bos_token || t.eos_token || t.chat_template || t.added_tokens_decoder ||
               t.model_max_length || t.use_default_system_prompt);
  auto g = unwrap(GenerationConfig::from_json_text(" {} \n"));
  EXPECT_FALSE(g.bos_token_id || g.eos_token_id || g.temperature || g.suppress_tokens);
}

TEST(ChatTemplateRecordTest, SpecialTokenFormsGiveTheSameText) {
  auto t = unwrap(ChatTemplate::from_json_text(R"({
    "bos_token": "<s>",
    "eos_token": {"content": "<s>", "lstrip": true, "normalized": false, "rstrip": false,
                  "single_word": false},
    "unk_token": null,
    "chat_template": [{"name": "default", "template": "{{x}}"}],
    "model_max_length": 1000000000000000019884624838656000000000,
    "added_tokens_decoder": {"1": {"content": "a", "lstrip": false, "normalized": false,
                                   "rstrip": false, "single_word": false, "special": true},
                             "1": {"content": "b", "lstrip": false, "normalized": false,
                                   "rstrip": false, "single_word": false}},
    "sp_model_kwargs": {},
    "truncation_side": 5,
    "unknown": [1, {"x": null}]
  })"));
  ASSERT_TRUE(t.bos_token && t.eos_token);
  EXPECT_EQ(t.bos_token->text(), "<s>");
  EXPECT_EQ(t.eos_token->text(), "<s>");
  EXPECT_TRUE(std::get<AddedTokensDecoder>(t.eos_token->value).lstrip);
  EXPECT_FALSE(std::get<AddedTokensDecoder>(t.eos_token->value).special);
  EXPECT_FALSE(t.unk_token);
  ASSERT_TRUE(t.chat_template);
  EXPECT_EQ(t.chat_template->value.index(), 1u);
  EXPECT_GT(*t.model_max_length, 1e38);
  ASSERT_TRUE(t.added_tokens_decoder);
  EXPECT_EQ(t.added_tokens_decoder->at("1").content, "b");  // the later entry wins
  EXPECT_FALSE(t.truncation_size);
}

TEST(ChatTemplateRecordTest, RejectedFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // expected start of the error text
  };
  const Case cases[] = {
      {"token object without lstrip", R"({"bos_token": {"content": "<s>"}})",
       "data did not match any variant"},
      {"number as a token", R"({"bos_token": 5})", "data did not match any variant"},
      {"token objects as additional tokens",
       R"({"additional_special_tokens": [{"content": "x"}]})", "invalid type: map, expected a string"},
      {"non-text kwargs", R"({"sp_model_kwargs": {"a": 1}})", "invalid type: integer `1`"},
      {"template list with a number", R"({"chat_template": [{"a": 1}]})",
       "data did not match any variant"},
      {"duplicate key", R"({"legacy": true, "legacy": false})", "duplicate field `legacy`"},
      {"trailing text", "{} x", "trailing characters"},
      {"short array", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]",
       "invalid length 17, expected struct ChatTemplate with 18 elements"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct ChatTemplate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ChatTemplate::from_json_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos);
  }
}

TEST(ChatTemplateRecordTest, ErrorsNameLineAndColumn) {
  auto r = ChatTemplate::from_json_text("{\n  \"legacy\": 3\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `3`, expected a boolean at line 2 column 13");
}

TEST(ChatTemplateRecordTest, ArrayFormInFieldOrder) {
  auto t = unwrap(ChatTemplate::from_json_text(
      R"([true, null, null, null, "<s>", "tmpl", null, null, "</s>", null, null, null, null,
          null, null, null, null, null])"));
  EXPECT_EQ(t.add_bos_token, true);
  EXPECT_EQ(t.bos_token->text(), "<s>");
  EXPECT_EQ(t.eos_token->text(), "</s>");
}

TEST(GenerationConfigRecordTest, Values) {
  auto g = unwrap(GenerationConfig::from_json_text(
      R"({"eos_token_id": [2, 7], "bos_token_id": 1, "top_k": 40, "temperature": 1,
          "top_p": 1.5, "repetition_penalty": 1.1, "suppress_tokens": [3]})"));
  EXPECT_EQ(g.bos_token_id, TokenIdOrList(uint32_t{1}));
  EXPECT_EQ(g.eos_token_id, TokenIdOrList(std::vector<uint32_t>{2, 7}));
  EXPECT_EQ(g.top_k, 40u);
  EXPECT_EQ(g.temperature, 1.0);
  EXPECT_EQ(g.top_p, 1.5);  // no range limits
  EXPECT_FLOAT_EQ(*g.repetition_penalty, 1.1f);
  EXPECT_EQ(g.suppress_tokens, std::vector<uint32_t>{3});

  auto short_array = unwrap(GenerationConfig::from_json_text("[1, [2, 3], true]"));
  EXPECT_EQ(short_array.bos_token_id, TokenIdOrList(uint32_t{1}));
  EXPECT_EQ(short_array.eos_token_id, TokenIdOrList(std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(short_array.do_sample, true);
  EXPECT_FALSE(short_array.temperature);

  for (const char* bad : {R"({"eos_token_id": "2"})", R"({"eos_token_id": -1})",
                          R"({"eos_token_id": 4294967296})", R"({"top_k": 40.5})",
                          R"({"top_k": -1})", R"({"eos_token_id": [1, "x"]})",
                          "[1,2,3,4,5,6,7,8,9,10,11,12]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(GenerationConfig::from_json_text(bad));
  }
}

// The fuzzer's seed corpus and every input it ever saved as a crash.
std::filesystem::path fuzz_dir() {
  const char* root = std::getenv("ZOREL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "corrin_core" / "fuzz";
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != ".keep") out.push_back(e.path());
  return out;
}

TEST(RecordsFuzzRegressions, SavedInputsEndInARecordOrAnError) {
  const auto dir = fuzz_dir() / "regressions" / "records";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  for (const auto& p : files_in(dir)) {
    SCOPED_TRACE(p.string());
    const std::string text = corrin_test::read_file(p);
    if (auto t = ChatTemplate::from_json_text(text); !t) (void)t.error().message();
    if (auto g = GenerationConfig::from_json_text(text); !g) (void)g.error().message();
  }
}

TEST(RecordsFuzzRegressions, SeedCorpusReads) {
  const auto dir = fuzz_dir() / "corpus" / "records";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  const auto files = files_in(dir);
  EXPECT_FALSE(files.empty());
  for (const auto& p : files) {
    SCOPED_TRACE(p.string());
    const std::string text = corrin_test::read_file(p);
    EXPECT_TRUE(ChatTemplate::from_json_text(text) || GenerationConfig::from_json_text(text));
  }
}

}  // namespace
