#include "pipeline/paths.h"

#include <gtest/gtest.h>

#include "pipeline/loaders.h"
#include "test_support.h"

namespace fs = std::filesystem;
using corrin_core::pipeline::ChatTemplate;
using corrin_core::pipeline::get_chat_template;
using corrin_core::pipeline::LocalModelPaths;
using corrin_test::error_text;
using corrin_test::LogCapture;
using corrin_test::unwrap;
using corrin_test::write_file;

namespace {

constexpr const char* kTarget = "corrin_core::pipeline::paths";

class ChatTemplateLocationTest : public corrin_test::TempDirTest {
 protected:
  // A model folder with a tokenizer_config.json (when config is given).
  LocalModelPaths model(std::optional<std::string> config) {
    LocalModelPaths p;
    p.tokenizer_filename = dir_ / "tokenizer.json";
    if (config) {
      write_file(dir_ / "tokenizer_config.json", *config);
      p.template_filename = dir_ / "tokenizer_config.json";
    }
    return p;
  }
  std::string file(const std::string& name, const std::string& text) {
    write_file(dir_ / name, text);
    return (dir_ / name).string();
  }
  static std::string tmpl(const ChatTemplate& t) {
    if (!t.chat_template) return "(none)";
    return std::get<std::string>(t.chat_template->value);
  }
  static std::string tok(const std::optional<corrin_core::pipeline::BeginEndUnkPadTok>& t) {
    return t ? t->text() : "(none)";
  }
};

constexpr const char* kConfigWith =
    R"({"chat_template": "from config", "bos_token": "<s>", "eos_token": "</s>"})";
constexpr const char* kConfigWithout =
    R"({"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>", "legacy": true})";

TEST_F(ChatTemplateLocationTest, TokenizerConfigTemplateAsIs) {
  auto t = unwrap(get_chat_template(model(kConfigWith), {}, {}, {}, {}));
  EXPECT_EQ(tmpl(t), "from config");
  EXPECT_EQ(tok(t.eos_token), "</s>");
}

TEST_F(ChatTemplateLocationTest, RepositoryTemplateFillsAGap) {
  auto jinja = file("chat_template.jinja", "from repo jinja");
  auto t = unwrap(get_chat_template(model(kConfigWithout), {}, jinja, {}, {}));
  EXPECT_EQ(tmpl(t), "from repo jinja");
  EXPECT_EQ(tok(t.bos_token), "<s>");
  EXPECT_EQ(tok(t.eos_token), "</s>");

  auto json = file("chat_template.json", R"({"chat_template": "from repo json"})");
  EXPECT_EQ(tmpl(unwrap(get_chat_template(model(kConfigWithout), {}, json, {}, {}))),
            "from repo json");
  auto bad = file("bad_template.json", R"({"other": 1})");
  EXPECT_TRUE(error_text(get_chat_template(model(kConfigWithout), {}, bad, {}, {}))
                  .starts_with("missing field `chat_template`"));
  // A configuration with its own template never reads the repository file.
  EXPECT_EQ(tmpl(unwrap(get_chat_template(model(kConfigWith), {}, (dir_ / "absent.jinja").string(),
                                          {}, {}))),
            "from config");
}

TEST_F(ChatTemplateLocationTest, PrecedenceOfExplicitAndProcessorTemplates) {
  auto explicit_jinja = file("explicit.jinja", "explicit");
  auto repo = file("chat_template.jinja", "repo");
  auto paths = model(kConfigWith);
  EXPECT_EQ(tmpl(unwrap(get_chat_template(paths, explicit_jinja, repo, {}, {}))), "explicit");
  paths.processor_config = dir_ / "processor_config.json";
  write_file(*paths.processor_config, R"({"image_seq_len": 64})");
  EXPECT_EQ(tmpl(unwrap(get_chat_template(paths, explicit_jinja, repo, {}, {}))), "explicit");
  write_file(*paths.processor_config, R"({"chat_template": "processor", "x": [1]})");
  EXPECT_EQ(tmpl(unwrap(get_chat_template(paths, explicit_jinja, repo, {}, {}))), "processor");
  EXPECT_EQ(error_text(get_chat_template(model(kConfigWith), (dir_ / "t.j2").string(), {}, {}, {})),
            "jinja_explicit must end with .jinja!");
}

TEST_F(ChatTemplateLocationTest, LiteralTemplateDropsTheConfigurationTokens) {
  auto t = unwrap(get_chat_template(model(kConfigWith), {}, {}, {}, std::string("literal")));
  EXPECT_EQ(tmpl(t), "literal");
  EXPECT_FALSE(t.bos_token || t.eos_token || t.unk_token);
}

TEST_F(ChatTemplateLocationTest, JinjaTemplateFileTakesTokensFromTokenizerJson) {
  LocalModelPaths p;
  p.tokenizer_filename = dir_ / "tokenizer.json";
  p.template_filename = dir_ / "model.jinja";
  write_file(dir_ / "model.jinja", "jinja text");
  write_file(dir_ / "tokenizer.json", R"({"added_tokens": [
      {"content": "<bos>", "special": true}, {"content": "<eos>", "special": true},
      {"content": "<unk>", "special": false}, {"content": "<s>", "special": true}]})");
  auto t = unwrap(get_chat_template(p, {}, {}, {}, {}));
  EXPECT_EQ(tmpl(t), "jinja text");
  EXPECT_EQ(tok(t.bos_token), "<bos>");
  EXPECT_EQ(tok(t.eos_token), "<eos>");
  EXPECT_EQ(tok(t.unk_token), "(none)");
  // With a tokenizer configuration beside it, that is the base instead.
  write_file(dir_ / "tokenizer_config.json", kConfigWith);
  auto u = unwrap(get_chat_template(p, {}, {}, {}, {}));
  EXPECT_EQ(tmpl(u), "jinja text");
  EXPECT_EQ(tok(u.bos_token), "<s>");
}

TEST_F(ChatTemplateLocationTest, BadTemplateFileNames) {
  LocalModelPaths p;
  p.template_filename = dir_ / "chat.txt";
  EXPECT_EQ(error_text(get_chat_template(p, {}, {}, {}, {})),
            "Template filename \"" + (dir_ / "chat.txt").string() +
                "\" must end with `.json` or `.jinja`.");
  p.template_filename = dir_ / "noext";
  EXPECT_EQ(error_text(get_chat_template(p, {}, {}, {}, {})), "Template filename must be a file");
  p.template_filename = dir_ / "missing.json";
  auto r = get_chat_template(p, {}, {}, {}, {});
  EXPECT_EQ(error_text(r), "Loading chat template failed.");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().source());
}

TEST_F(ChatTemplateLocationTest, NoSourceMeansPromptsOnly) {
  LocalModelPaths p;
  LogCapture log(kTarget);
  auto user_jinja = file("user.jinja", "never read");
  auto t = unwrap(get_chat_template(p, {}, {}, user_jinja, {}));
  EXPECT_FALSE(t.chat_template);
  EXPECT_TRUE(log.has("warning No chat template source found. No chat template will be used. "
                      "Only prompts will be accepted, not messages."));
}

TEST_F(ChatTemplateLocationTest, UserTemplateMergesIntoTheConfiguration) {
  auto user = file("user.json", R"({"chat_template": "user tmpl", "bos_token": "<B>"})");
  auto t = unwrap(get_chat_template(model(kConfigWithout), {}, {}, user, {}));
  EXPECT_EQ(tmpl(t), "user tmpl");
  EXPECT_EQ(tok(t.bos_token), "<B>");
  EXPECT_EQ(tok(t.eos_token), "</s>");
  EXPECT_EQ(tok(t.unk_token), "<unk>");
  EXPECT_EQ(t.legacy, true);

  LogCapture log(kTarget);
  auto none = unwrap(get_chat_template(model(kConfigWithout), {}, {}, {}, {}));
  EXPECT_FALSE(none.chat_template);
  EXPECT_EQ(tok(none.eos_token), "</s>");
  EXPECT_TRUE(log.has("info `tokenizer_config.json` does not contain a chat template, attempting "
                      "to use specified JINJA chat template."));
  EXPECT_TRUE(log.has("warning No specified chat template. No chat template will be used. Only "
                      "prompts will be accepted, not messages."));
}

}  // namespace
