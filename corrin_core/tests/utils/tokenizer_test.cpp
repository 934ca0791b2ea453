#include "utils/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"
#include "utils/test_tokenizer.h"

namespace {

using corrin_core::utils::get_tokenizer;
using corrin_core::utils::LibraryTokenizer;
using corrin_core::utils::tokenizer_from_hub_json;
using corrin_test::error_text;
using corrin_test::tokenizer_json;
using corrin_test::unwrap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TokenizerLoadTest : public corrin_test::TempDirTest {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    corrin_test::write_file(p, text);
    return p;
  }
};

TEST_F(TokenizerLoadTest, AddedTokensKeepTheIdsTheFileDeclares) {
  const auto tok = unwrap(get_tokenizer(write("tokenizer.json", tokenizer_json())));
  // Missing from the vocabulary: entered under the declared ids.
  EXPECT_EQ(tok.token_to_id("<s>"), 10u);
  EXPECT_EQ(tok.token_to_id("<|im_end|>"), 11u);
  // In the vocabulary under another id: the vocabulary's id stays.
  EXPECT_EQ(tok.token_to_id("c"), 2u);
  EXPECT_TRUE(tok.is_special(10));
  EXPECT_TRUE(tok.is_special(11));
}

TEST_F(TokenizerLoadTest, TextRoundTrips) {
  const auto tok = unwrap(get_tokenizer(write("tokenizer.json", tokenizer_json())));
  const std::string text = "ab c<|im_end|>\nba";
  const auto ids = unwrap(tok.encode(text, /*add_special_tokens=*/false));
  EXPECT_THAT(ids, ElementsAre(4, 3, 2, 11, 5, 1, 0));
  EXPECT_EQ(unwrap(tok.decode(ids, /*skip_special=*/false)), text);
  EXPECT_EQ(unwrap(tok.decode(ids, /*skip_special=*/true)), "ab c\nba");
  // The post-processor puts <s> in front.
  EXPECT_THAT(unwrap(tok.encode("ab", true)), ElementsAre(10, 4));

  // The engine's view gives the same.
  const LibraryTokenizer view(std::make_shared<const tokenizers::Tokenizer>(tok));
  EXPECT_EQ(unwrap(view.encode(text, false)), ids);
  EXPECT_EQ(unwrap(view.decode(ids, false)), text);
  const uint32_t unknown[] = {999};
  EXPECT_THAT(error_text(view.decode(unknown, false)), HasSubstr("999"));
}

TEST_F(TokenizerLoadTest, FileWithoutRepairWorkLoadsUnchanged) {
  // Every added token already in the vocabulary: the ids are the vocabulary's.
  const std::string text = tokenizer_json("", R"(, "<s>": 10, "<|im_end|>": 11)");
  const auto tok = unwrap(tokenizer_from_hub_json(text));
  EXPECT_EQ(tok.token_to_id("<s>"), 10u);
  EXPECT_EQ(tok.vocab_size(), 12u);
}

TEST_F(TokenizerLoadTest, RepeatedAddedTokenKeepsTheFirstId) {
  const auto tok = unwrap(tokenizer_from_hub_json(tokenizer_json(
      R"(, {"id": 12, "content": "<s>", "special": true})")));
  EXPECT_EQ(tok.token_to_id("<s>"), 10u);
}

TEST_F(TokenizerLoadTest, ExtraSpecialTokens) {
  const auto path = write("tokenizer.json", tokenizer_json());
  const std::vector<std::string> extra = {"<image>", "a"};
  const auto tok = unwrap(get_tokenizer(path, extra));
  // A new text gets the next free id; a vocabulary text keeps its id.
  EXPECT_EQ(tok.token_to_id("<image>"), 12u);
  EXPECT_EQ(tok.token_to_id("a"), 0u);
  EXPECT_TRUE(tok.is_special(12));
  EXPECT_THAT(unwrap(tok.encode("b<image>", false)), ElementsAre(1, 12));

  const auto none = unwrap(get_tokenizer(path));
  const auto empty = unwrap(get_tokenizer(path, std::vector<std::string>{}));
  EXPECT_EQ(none.vocab_size(), empty.vocab_size());
  EXPECT_EQ(none.added_tokens().size(), empty.added_tokens().size());
  EXPECT_FALSE(none.token_to_id("<image>"));
}

TEST_F(TokenizerLoadTest, BadFilesGiveErrors) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string good = tokenizer_json();
  auto without = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"model\": ", "parse error"},
      {"no added tokens", without("\"added_tokens\"", "\"other_tokens\""),
       "invalid type: null, expected a sequence"},
      {"added tokens not a list", without(R"("added_tokens": [)", R"("added_tokens": 5, "x": [)"),
       "invalid type: integer `5`, expected a sequence"},
      {"added token without id", without(R"({"id": 10, )", "{"), "missing field `id`"},
      {"added token with a negative id", without(R"({"id": 10, )", R"({"id": -1, )"),
       "invalid type: integer `-1`, expected usize"},
      {"vocabulary as a list", without(R"("vocab": {"a": 0, "b": 1, "c": 2, " ": 3, "ab": 4, "\n": 5})",
                                       R"("vocab": [["a", 0.0]])"),
       "invalid type: sequence, expected a map"},
      {"vocabulary id not an integer", without(R"("b": 1)", R"("b": 1.5)"),
       "invalid type: floating point `1.5`, expected usize"},
      {"library refuses the model", without(R"("type": "BPE")", R"("type": "WordPiece")"),
       "WordPiece"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_text(get_tokenizer(write("tokenizer.json", c.text))), HasSubstr(c.message));
  }
}

TEST_F(TokenizerLoadTest, AddedTokenAsPairArray) {
  // The repair reads the pair form; the library's own reading then refuses it.
  EXPECT_THAT(error_text(tokenizer_from_hub_json(tokenizer_json(R"(, [13, "<pad>"])"))),
              HasSubstr("tokenizer.json: an added token has no `content`"));
  EXPECT_THAT(error_text(tokenizer_from_hub_json(tokenizer_json(R"(, [13, "<pad>", 1])"))),
              HasSubstr("invalid length 3"));
  EXPECT_THAT(error_text(tokenizer_from_hub_json(tokenizer_json(R"(, [13])"))),
              HasSubstr("struct AddedToken with 2 elements"));
}

TEST_F(TokenizerLoadTest, FileNameChoosesTheFormat) {
  EXPECT_THAT(error_text(get_tokenizer(dir_ / "missing.json")),
              HasSubstr("No such file or directory"));
  // Only the exact name is the tekken format; other spellings are hub files.
  EXPECT_THAT(error_text(get_tokenizer(write("Tekken.json", "{}"))),
              HasSubstr("expected a sequence"));
  EXPECT_THAT(error_text(get_tokenizer(write("tekken.json", "{}"))), HasSubstr("tekken.json"));
  EXPECT_THAT(error_text(get_tokenizer(dir_)), HasSubstr("directory"));
}

}  // namespace
