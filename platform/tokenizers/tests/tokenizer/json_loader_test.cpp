// Reading tokenizer.json: the parts it may hold, the ids of added tokens,
// and clear refusals of what it may not.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace tokenizers {
namespace {

using testing::ok;
using json = nlohmann::json;

json base_doc() { return json::parse(testing::qwen_like().tokenizer_json()); }

TEST(TokenizerJson, AddedTokensTakeVocabIdsOrTheNextFreeOnes) {
  json doc = base_doc();
  const std::size_t vocab = doc["model"]["vocab"].size();
  // The declared ids are not used: texts outside the vocabulary get the
  // next free ids in file order, texts inside keep the vocabulary's.
  doc["added_tokens"] = json::array({{{"id", 9000}, {"content", "<b>"}, {"special", true}},
                                     {{"id", 5}, {"content", "a"}, {"special", true}},
                                     {{"id", 8000}, {"content", "<c>"}, {"special", false}}});
  const Tokenizer tok = ok(Tokenizer::from_json(doc.dump()));
  EXPECT_EQ(tok.token_to_id("<b>"), vocab);
  EXPECT_EQ(tok.token_to_id("a"), static_cast<uint32_t>('a'));
  EXPECT_EQ(tok.token_to_id("<c>"), vocab + 1);
  EXPECT_TRUE(tok.is_special(static_cast<uint32_t>(vocab)));
  EXPECT_FALSE(tok.is_special(static_cast<uint32_t>(vocab + 1)));
}

TEST(TokenizerJson, LlamaStyleFile) {
  const std::string m = "\xE2\x96\x81";
  json doc = {
      {"added_tokens", json::array({{{"id", 1}, {"content", "<s>"}, {"special", true}, {"normalized", false}}})},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         json::array({{{"type", "Prepend"}, {"prepend", m}},
                      {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", m}}})}}},
      {"pre_tokenizer", nullptr},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", json::array({1})}, {"tokens", json::array({"<s>"})}}}}}}},
      {"decoder",
       {{"type", "Sequence"},
        {"decoders", json::array({{{"type", "Replace"}, {"pattern", {{"String", m}}}, {"content", " "}},
                                  {{"type", "ByteFallback"}},
                                  {{"type", "Fuse"}},
                                  {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}}},
      {"model",
       {{"type", "BPE"},
        {"byte_fallback", true},
        {"fuse_unk", true},
        {"unk_token", "<unk>"},
        {"vocab", {{"<unk>", 0}, {"<s>", 1}, {"<0x0A>", 2}, {m, 3}, {"H", 4}, {"i", 5}, {m + "H", 6}, {m + "Hi", 7}}},
        {"merges", json::array({m + " H", m + "H i"})}}}};
  const Tokenizer tok = ok(Tokenizer::from_json(doc.dump()));
  const auto ids = ok(tok.encode("Hi\nHi", true));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 7, 2, 4, 5}));
  EXPECT_EQ(ok(tok.decode(ids, true)), "Hi\nHi");
  EXPECT_EQ(ok(tok.decode(ids, false)), "<s> Hi\nHi");
}

TEST(TokenizerJson, Refusals) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"unknown_model", [](json& d) { d["model"]["type"] = "WordPiece"; }, "unsupported model `WordPiece`"},
      {"unknown_normalizer", [](json& d) { d["normalizer"] = {{"type", "Precompiled"}}; }, "unsupported normalizer `Precompiled`"},
      {"unknown_pre_tokenizer", [](json& d) { d["pre_tokenizer"] = {{"type", "Punctuation"}}; }, "unsupported pre-tokenizer `Punctuation`"},
      {"unknown_decoder", [](json& d) { d["decoder"] = {{"type", "CTC"}}; }, "unsupported decoder `CTC`"},
      {"bad_regex", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {{"Regex", "(("}}; }, "invalid regular expression"},
      {"bad_behavior", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Sideways"; }, "unknown behavior `Sideways`"},
      {"vocab_as_list", [](json& d) { d["model"]["vocab"] = json::array({json::array({"a", 0.0})}); }, "`vocab` must be an object"},
      {"negative_id", [](json& d) { d["model"]["vocab"]["a"] = -1; }, "non-negative integer"},
      {"merge_with_missing_token", [](json& d) { d["model"]["merges"].push_back("a \xE2\x98\x83"); }, "not in the vocabulary"},
      {"merge_of_three", [](json& d) { d["model"]["merges"].push_back(json::array({"a", "b", "c"})); }, "a merge must be"},
      {"no_model", [](json& d) { d.erase("model"); }, "`model` is missing"},
      {"word_suffix", [](json& d) { d["model"]["end_of_word_suffix"] = "</w>"; }, "`end_of_word_suffix` is not supported"},
  };
  for (const auto& c : cases) {
    json doc = base_doc();
    c.edit(doc);
    const auto r = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(TokenizerJson, MalformedTextAndMissingFile) {
  for (const char* text : {"", "{", "[1, 2]", "{\"model\": 3}", "\xFF"}) EXPECT_FALSE(Tokenizer::from_json(text).has_value()) << text;
  const auto r = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot read /nonexistent/tokenizer.json");
}

}  // namespace
}  // namespace tokenizers
