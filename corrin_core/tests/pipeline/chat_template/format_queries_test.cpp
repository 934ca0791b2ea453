#include "pipeline/chat_template/format_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using corrin_core::ToolCallFormat;
using corrin_core::pipeline::AddedTokensDecoder;
using corrin_core::pipeline::BeginEndUnkPadTok;
using corrin_core::pipeline::ChatTemplate;
using corrin_core::pipeline::ChatTemplateValue;
using namespace corrin_core::pipeline;
using ::testing::UnorderedElementsAre;

ChatTemplate with_template(std::string text) {
  ChatTemplate t;
  t.chat_template = ChatTemplateValue{std::move(text)};
  return t;
}

ChatTemplate with_list(std::vector<std::map<std::string, std::string>> list) {
  ChatTemplate t;
  t.chat_template = ChatTemplateValue{std::move(list)};
  return t;
}

TEST(TemplateFormatTest, NoTemplateAnswersNoEverywhere) {
  const ChatTemplate t;
  EXPECT_TRUE(get_template_contents(t).empty());
  EXPECT_FALSE(is_harmony_format(t) || uses_think_tags(t) || uses_gemma_turns(t) ||
               uses_channel_tags(t));
  EXPECT_FALSE(tool_call_format(t));
  EXPECT_FALSE(bos_tok(t));
}

TEST(TemplateFormatTest, ContentsListEveryValueOfEveryEntry) {
  EXPECT_THAT(get_template_contents(with_template("T")), UnorderedElementsAre("T"));
  EXPECT_THAT(get_template_contents(with_list({{{"name", "default"}, {"template", "A"}},
                                               {{"tool_use", "B"}}})),
              UnorderedElementsAre("default", "A", "B"));
}

TEST(TemplateFormatTest, BooleanQueries) {
  struct Case {
    const char* text;
    bool harmony, think, gemma, channel;
  };
  const Case cases[] = {
      {"<|im_start|>", false, false, false, false},
      {"<|channel|>", true, false, false, false},
      {"<|start|><|message|><|end|>", true, false, false, false},
      {"<|start|><|message|>", false, false, false, false},
      {"<think></think>", false, true, false, false},
      {"<think>", false, false, false, false},
      {"<think></think><|channel|>", true, false, false, false},
      {"<start_of_turn>user", false, false, true, false},
      {"<|channel>x<channel|>", false, false, false, true},
      {"<|channel>", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = with_template(c.text);
    EXPECT_EQ(is_harmony_format(t), c.harmony);
    EXPECT_EQ(uses_think_tags(t), c.think);
    EXPECT_EQ(uses_gemma_turns(t), c.gemma);
    EXPECT_EQ(uses_channel_tags(t), c.channel);
  }
  // Markers split over two templates of a list do not count.
  EXPECT_FALSE(uses_think_tags(with_list({{{"a", "<think>"}}, {{"b", "</think>"}}})));
  EXPECT_TRUE(uses_think_tags(with_list({{{"a", "x"}}, {{"b", "<think></think>"}}})));
}

TEST(TemplateFormatTest, ToolCallFormatByMarkers) {
  struct Case {
    const char* text;
    std::optional<ToolCallFormat> format;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"<|channel|>", ToolCallFormat::Harmony},
      {"<|start|><|message|><|end|><tool_call></tool_call>", ToolCallFormat::Harmony},
      {"<|tool_call><tool_call|><tool_call></tool_call>", ToolCallFormat::Gemma4},
      {"<|tool_call_start|><|tool_call_end|>", ToolCallFormat::Liquid},
      {"<|python_tag|>", ToolCallFormat::Llama},
      {"[TOOL_CALLS]", ToolCallFormat::MistralNemo},
      {"<tool_calls></tool_calls><tool_call></tool_call>", ToolCallFormat::Hunyuan},
      {"<｜tool▁call▁begin｜>", ToolCallFormat::DeepSeek},
      {"<tool_call></tool_call>", ToolCallFormat::Qwen},
      {"<tool_call>", std::nullopt},
      {"<|tool_call>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tool_call_format(with_template(c.text)), c.format);
  }
}

TEST(TemplateFormatTest, ToolCallFormatTakesTemplatesInListOrder) {
  EXPECT_EQ(tool_call_format(with_list({{{"name", "default"}, {"template", "plain"}},
                                        {{"name", "tool_use"}, {"template", "<|python_tag|>"}}})),
            ToolCallFormat::Llama);
  // Entries are maps ordered by key: "a" before "b" within one entry.
  EXPECT_EQ(tool_call_format(with_list({{{"a", "<tool_call></tool_call>"}},
                                        {{"b", "<|channel|>"}}})),
            ToolCallFormat::Qwen);
}

TEST(TemplateFormatTest, BosTokenTextOfEitherForm) {
  ChatTemplate t;
  t.bos_token = BeginEndUnkPadTok{std::string("<s>")};
  EXPECT_EQ(bos_tok(t), "<s>");
  AddedTokensDecoder d;
  d.content = "<bos>";
  t.bos_token = BeginEndUnkPadTok{d};
  EXPECT_EQ(bos_tok(t), "<bos>");
}

}  // namespace
