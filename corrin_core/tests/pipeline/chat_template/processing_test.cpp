#include "pipeline/chat_template/processing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "tokenizers/tokenizer.h"
#include "utils/test_tokenizer.h"
#include "utils/tokenizer.h"

namespace {

using corrin_core::pipeline::apply_chat_template;
using corrin_core::pipeline::BasicProcessor;
using corrin_core::pipeline::BeginEndUnkPadTok;
using corrin_core::pipeline::ChatTemplate;
using corrin_core::pipeline::ChatTemplateValue;
using corrin_core::pipeline::flatten_content;
using corrin_core::pipeline::MessageMap;
using corrin_core::pipeline::MessageValue;
using corrin_core::pipeline::ProcessorSource;
using corrin_core::pipeline::TemplateAction;
using corrin_test::error_text;
using corrin_test::unwrap;
using ::testing::ElementsAre;
using json = nlohmann::ordered_json;

// A loaded model as far as a processor sees it.
class FakePipeline : public ProcessorSource {
 public:
  std::shared_ptr<const ChatTemplate> chat_template;
  std::shared_ptr<const tokenizers::Tokenizer> tok;

  std::shared_ptr<const ChatTemplate> get_chat_template() const override { return chat_template; }
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return tok; }
};

std::shared_ptr<const tokenizers::Tokenizer> test_tokenizer() {
  return std::make_shared<const tokenizers::Tokenizer>(
      unwrap(corrin_core::utils::tokenizer_from_hub_json(corrin_test::tokenizer_json())));
}

std::shared_ptr<const ChatTemplate> record(std::string source, std::optional<std::string> bos) {
  auto t = std::make_shared<ChatTemplate>();
  t->chat_template = ChatTemplateValue{std::move(source)};
  if (bos) t->bos_token = BeginEndUnkPadTok{*bos};
  t->eos_token = BeginEndUnkPadTok{std::string("<|im_end|>")};
  return t;
}

std::vector<MessageMap> user(const std::string& text) {
  return {MessageMap{{"role", MessageValue{"user"}}, {"content", MessageValue{text}}}};
}

MessageValue parts(const char* json_array) {
  std::vector<json> out;
  for (auto& p : json::parse(json_array)) out.push_back(p);
  return MessageValue{std::move(out)};
}

constexpr const char* kWithBos = "{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %}{{ eos_token }}";
constexpr const char* kWithoutBos = "{% for m in messages %}{{ m.content }}{% endfor %}";

TEST(BasicProcessorTest, SpecialTokensAndTheTemplatesBosText) {
  struct Case {
    const char* name;
    const char* source;
    std::optional<std::string> bos;
    bool add_special_tokens;
    std::string prompt;
    std::vector<uint32_t> ids;
  };
  const std::vector<Case> cases = {
      {"template writes bos", kWithBos, "<s>", true, "<s>ab c<|im_end|>", {10, 4, 3, 2, 11}},
      {"template writes bos, no special tokens", kWithBos, "<s>", false, "<s>ab c<|im_end|>",
       {10, 4, 3, 2, 11}},
      {"template without bos", kWithoutBos, "<s>", true, "ab c", {10, 4, 3, 2}},
      {"template without bos, no special tokens", kWithoutBos, "<s>", false, "ab c", {4, 3, 2}},
      {"record without bos", kWithoutBos, std::nullopt, true, "ab c", {10, 4, 3, 2}},
  };
  const BasicProcessor processor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePipeline p;
    p.chat_template = record(c.source, c.bos);
    p.tok = test_tokenizer();
    auto [ids, prompt] = unwrap(processor.process(p, user("ab c"), true, c.add_special_tokens,
                                                  std::nullopt, std::nullopt, {}));
    EXPECT_EQ(prompt, c.prompt);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(BasicProcessorTest, MissingPartsOfThePipeline) {
  const BasicProcessor processor;
  FakePipeline no_template;
  no_template.tok = test_tokenizer();
  EXPECT_EQ(error_text(processor.process(no_template, user("a"), true, true, std::nullopt,
                                         std::nullopt, {})),
            "`apply_chat_template` expects the pipeline to have a chat template.");

  FakePipeline no_tokenizer;
  no_tokenizer.chat_template = record(kWithoutBos, std::nullopt);
  EXPECT_EQ(error_text(processor.process(no_tokenizer, user("a"), true, true, std::nullopt,
                                         std::nullopt, {})),
            "Default `Processor::process` requires the model to have a tokenizer.");

  // Rendering comes first: its error wins over the missing tokenizer.
  no_tokenizer.chat_template = record("{{ raise_exception('no') }}", std::nullopt);
  EXPECT_THAT(error_text(processor.process(no_tokenizer, user("a"), true, true, std::nullopt,
                                           std::nullopt, {})),
              ::testing::HasSubstr("no"));

  FakePipeline no_chat_template;
  no_chat_template.chat_template = std::make_shared<ChatTemplate>();
  no_chat_template.tok = test_tokenizer();
  EXPECT_THAT(error_text(processor.process(no_chat_template, user("a"), true, true, std::nullopt,
                                           std::nullopt, {})),
              ::testing::HasSubstr("no chat template"));
}

TEST(BasicProcessorTest, EncodingErrorsCarryTheLibrarysMessage) {
  FakePipeline p;
  p.chat_template = record(kWithoutBos, std::nullopt);
  p.tok = test_tokenizer();
  // The library refuses text that is not UTF-8.
  const std::string text = error_text(
      BasicProcessor().process(p, user("ab\xff"), true, true, std::nullopt, std::nullopt, {}));
  EXPECT_THAT(text, ::testing::HasSubstr("UTF-8"));
}

TEST(BasicProcessorTest, FixedAnswers) {
  const BasicProcessor processor;
  EXPECT_TRUE(processor.get_special_tokens().empty());
  EXPECT_EQ(processor.template_action(), TemplateAction::KeepContent);
}

TEST(FlattenContentTest, FirstTextPartWins) {
  struct Case {
    const char* name;
    MessageValue in;
    MessageValue out;
  };
  const std::vector<Case> cases = {
      {"a text stays", MessageValue{"plain"}, MessageValue{"plain"}},
      {"image then two texts",
       parts(R"([{"type": "image"}, {"type": "text", "text": "a"}, {"type": "text", "text": "b"}])"),
       MessageValue{"a"}},
      {"images only", parts(R"([{"type": "image"}, {"type": "audio"}])"),
       MessageValue{std::vector<json>{}}},
      {"a number is no text", parts(R"([{"type": "text", "text": 5}, {"text": "c"}])"),
       MessageValue{"c"}},
      {"empty list", MessageValue{std::vector<json>{}}, MessageValue{std::vector<json>{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flatten_content(c.in), c.out);
  }
}

TEST(ApplyChatTemplateTest, FlattenTextChangesOnlyContent) {
  FakePipeline p;
  p.chat_template = record(
      "{% for m in messages %}{{ m|list|join(',') }}:{{ m.content }}:{{ m.name }}:"
      "{{ m.tool_calls[0].id }};{% endfor %}",
      std::nullopt);
  MessageMap m{{"role", MessageValue{"assistant"}},
               {"content", parts(R"([{"type": "image"}, {"type": "text", "text": "hello"}])")},
               {"name", MessageValue{"bot"}},
               {"tool_calls", parts(R"([{"id": "c1"}])")}};
  EXPECT_EQ(unwrap(apply_chat_template(p, {m}, false, std::nullopt, std::nullopt,
                                       TemplateAction::FlattenText, {})),
            "role,content,name,tool_calls:hello:bot:c1;");
  // KeepContent hands the list over.
  p.chat_template = record("{{ messages[0].content|length }}", std::nullopt);
  EXPECT_EQ(unwrap(apply_chat_template(p, {m}, false, std::nullopt, std::nullopt,
                                       TemplateAction::KeepContent, {})),
            "2");
}

TEST(ApplyChatTemplateTest, TokensOfTheRecordReachTheTemplate) {
  FakePipeline p;
  auto t = std::make_shared<ChatTemplate>();
  t->chat_template = ChatTemplateValue{"{{ bos_token }}|{{ eos_token }}|{{ unk_token }}"};
  corrin_core::pipeline::AddedTokensDecoder bos;
  bos.content = "<bos>";
  t->bos_token = BeginEndUnkPadTok{bos};
  t->unk_token = BeginEndUnkPadTok{std::string("<unk>")};
  p.chat_template = t;
  EXPECT_EQ(unwrap(apply_chat_template(p, user("x"), false, std::nullopt, std::nullopt,
                                       TemplateAction::KeepContent, {})),
            "<bos>|None|<unk>");
}

}  // namespace
