#include "pipeline/chat_template/eos_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "tokenizers/tokenizer.h"
#include "utils/test_tokenizer.h"
#include "utils/tokenizer.h"

namespace {

using corrin_core::pipeline::BeginEndUnkPadTok;
using corrin_core::pipeline::calculate_eos_tokens;
using corrin_core::pipeline::ChatTemplate;
using corrin_core::pipeline::ChatTemplateValue;
using corrin_core::pipeline::GenerationConfig;
using corrin_core::pipeline::generation_defaults;
using corrin_test::error_text;
using corrin_test::unwrap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The test tokenizer (which has "<|im_end|>" at 11) with more end-of-turn
// texts as special added tokens from 20 and "<|endoftext|>" at 30.
// "<end_of_turn>" is left out of the vocabulary on purpose.
tokenizers::Tokenizer eos_tokenizer() {
  std::string extra;
  uint32_t id = 20;
  for (const char* t : {"<|end_of_text|>", "<|end|>", "<|eot_id|>", "<|message|>", "<|start|>",
                        "<|channel|>", "<|endoftext|>"}) {
    if (std::string(t) == "<|endoftext|>") id = 30;
    extra += R"(, {"id": )" + std::to_string(id++) + R"(, "content": ")" + t + R"(", "special": true})";
  }
  return unwrap(corrin_core::utils::tokenizer_from_hub_json(corrin_test::tokenizer_json(extra)));
}

BeginEndUnkPadTok tok(const char* s) { return BeginEndUnkPadTok{std::string(s)}; }

ChatTemplate config(std::optional<std::string> eos, std::optional<std::string> chat_template) {
  ChatTemplate t;
  if (eos) t.eos_token = BeginEndUnkPadTok{*eos};
  if (chat_template) t.chat_template = ChatTemplateValue{*chat_template};
  return t;
}

class EosTokensTest : public ::testing::Test {
 protected:
  tokenizers::Tokenizer tok_ = eos_tokenizer();
  uint32_t id(const char* text) const { return *tok_.token_to_id(text); }
};

TEST_F(EosTokensTest, ConfiguredTokenAndTemplateMarkersCollapse) {
  // "<|im_end|>" (id 11) is in the vocabulary and the template.
  EXPECT_THAT(unwrap(calculate_eos_tokens(config("<|im_end|>", "{{ '<|im_end|>' }}"), nullptr, tok_)),
              ElementsAre(11));
}

TEST_F(EosTokensTest, TableRowsNeedVocabularyAndTemplate) {
  // <|eot_id|> is in the vocabulary but no template mentions it; <end_of_turn>
  // is in the template but not in the vocabulary.
  EXPECT_THAT(unwrap(calculate_eos_tokens(config("<s>", "<end_of_turn> <|im_end|>"), nullptr, tok_)),
              ElementsAre(10, 11));
}

TEST_F(EosTokensTest, HarmonyMarkersInTableOrder) {
  const auto ids = unwrap(calculate_eos_tokens(
      config("<|endoftext|>", "<|start|>x<|channel|>y<|message|>z<|end|>"), nullptr, tok_));
  EXPECT_THAT(ids, ElementsAre(30, id("<|end|>"), id("<|message|>"), id("<|start|>"),
                               id("<|channel|>")));
}

TEST_F(EosTokensTest, TemplateListsAreSearchedToo) {
  ChatTemplate t = config(std::nullopt, std::nullopt);
  t.chat_template = ChatTemplateValue{std::vector<std::map<std::string, std::string>>{
      {{"name", "default"}, {"template", "plain"}}, {{"name", "tool_use"}, {"template", "<|eot_id|>"}}}};
  EXPECT_THAT(unwrap(calculate_eos_tokens(t, nullptr, tok_)), ElementsAre(id("<|eot_id|>")));
}

TEST_F(EosTokensTest, GenerationConfigIds) {
  GenerationConfig single, list;
  single.eos_token_id = uint32_t{30};
  list.eos_token_id = std::vector<uint32_t>{30, 11};
  const ChatTemplate no_template = config("<|im_end|>", std::nullopt);
  EXPECT_THAT(unwrap(calculate_eos_tokens(no_template, &single, tok_)), ElementsAre(11, 30));
  // 11 decodes to a text already listed and adds nothing.
  EXPECT_THAT(unwrap(calculate_eos_tokens(no_template, &list, tok_)), ElementsAre(11, 30));
  EXPECT_THAT(unwrap(calculate_eos_tokens(config(std::nullopt, std::nullopt), &list, tok_)),
              ElementsAre(30, 11));
  EXPECT_THAT(unwrap(calculate_eos_tokens(config(std::nullopt, std::nullopt), nullptr, tok_)),
              IsEmpty());
}

TEST_F(EosTokensTest, Failures) {
  EXPECT_EQ(error_text(calculate_eos_tokens(config("<missing>", std::nullopt), nullptr, tok_)),
            "Unable to extract `<missing>` EOS token.");
  GenerationConfig bad_eos, bad_bos;
  bad_eos.eos_token_id = uint32_t{999};
  bad_bos.bos_token_id = std::vector<uint32_t>{10, 998};
  EXPECT_EQ(error_text(calculate_eos_tokens(config(std::nullopt, std::nullopt), &bad_eos, tok_)),
            "Unable to decode id 999)");
  EXPECT_EQ(error_text(calculate_eos_tokens(config(std::nullopt, std::nullopt), &bad_bos, tok_)),
            "Unable to decode id 998)");
}

TEST_F(EosTokensTest, TraceLineNamesTheTexts) {
  corrin_test::LogCapture log("corrin_core::pipeline::chat_template");
  ChatTemplate t = config("<|im_end|>", "<|im_end|>");
  t.bos_token = tok("<s>");
  GenerationConfig g;
  g.bos_token_id = std::vector<uint32_t>{10, 5};
  unwrap(calculate_eos_tokens(t, &g, tok_));
  EXPECT_TRUE(log.has(R"(trace bos_toks = "<s>", "\n", eos_toks = "<|im_end|>", unk_tok = `None`)"))
      << ::testing::PrintToString(log.lines());
  t.unk_token = tok("<unk>");
  unwrap(calculate_eos_tokens(t, nullptr, tok_));
  EXPECT_TRUE(log.has(R"(trace bos_toks = "<s>", eos_toks = "<|im_end|>", unk_tok = <unk>)"));
}

TEST(GenerationDefaultsTest, CopiedOnlyWhenASamplingValueIsSet) {
  GenerationConfig ids_only;
  ids_only.bos_token_id = uint32_t{1};
  ids_only.eos_token_id = std::vector<uint32_t>{2, 3};
  EXPECT_FALSE(generation_defaults(ids_only));

  GenerationConfig no_sample;
  no_sample.do_sample = false;
  const auto d = generation_defaults(no_sample);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->do_sample, false);
  EXPECT_FALSE(d->temperature || d->top_k || d->top_p || d->min_p || d->repetition_penalty ||
               d->max_new_tokens || d->max_length || d->suppress_tokens || d->eos_token_ids);

  const auto full = unwrap(GenerationConfig::from_json_text(R"({
    "eos_token_id": [1, 2], "do_sample": true, "temperature": -0.5, "top_k": 40, "top_p": 1.5,
    "min_p": 0.05, "repetition_penalty": 1.1, "max_new_tokens": 256, "max_length": 4096,
    "suppress_tokens": [7, 8]})"));
  const auto all = generation_defaults(full);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->temperature, -0.5);
  EXPECT_EQ(all->top_k, 40u);
  EXPECT_EQ(all->top_p, 1.5);
  EXPECT_EQ(all->min_p, 0.05);
  EXPECT_EQ(all->repetition_penalty, 1.1f);
  EXPECT_EQ(all->max_new_tokens, 256u);
  EXPECT_EQ(all->max_length, 4096u);
  EXPECT_EQ(all->do_sample, true);
  EXPECT_EQ(all->suppress_tokens, (std::vector<uint32_t>{7, 8}));
  EXPECT_FALSE(all->eos_token_ids);

  for (auto set : std::vector<void (*)(GenerationConfig&)>{
           [](GenerationConfig& g) { g.temperature = 0.7; },
           [](GenerationConfig& g) { g.top_k = 1; },
           [](GenerationConfig& g) { g.top_p = 0.9; },
           [](GenerationConfig& g) { g.min_p = 0.1; },
           [](GenerationConfig& g) { g.repetition_penalty = 1.0f; },
           [](GenerationConfig& g) { g.max_new_tokens = 1; },
           [](GenerationConfig& g) { g.max_length = 1; },
           [](GenerationConfig& g) { g.suppress_tokens = std::vector<uint32_t>{}; }}) {
    GenerationConfig g;
    set(g);
    EXPECT_TRUE(generation_defaults(g));
  }
}

}  // namespace
