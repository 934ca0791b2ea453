// Renders the committed chat templates over the committed conversations and
// compares with the outputs python3-jinja2 gives for the same input
// (tests/golden/make_golden.py regenerates them).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jinja/environment.h"
#include "jinja/functions.h"
#include "jinja/json.h"
#include "test_util.h"

namespace jinja {
namespace {

using testing::read_file;
using testing::unwrap;

std::string case_name(const nlohmann::ordered_json& c) {
  std::string name = c["template"].get<std::string>() + "." + c["context"].get<std::string>();
  for (const char* k : {"trim_blocks", "lstrip_blocks", "keep_trailing_newline"})
    if (c.contains(k)) name += std::string(".") + k + "=" + (c[k].get<bool>() ? "on" : "off");
  return name;
}

TEST(Golden, ChatTemplatesRenderLikeJinja) {
  const auto dir = testing::source_dir() / "platform/jinja/tests/golden";
  const auto spec = nlohmann::ordered_json::parse(read_file(dir / "cases.json"), nullptr, false);
  ASSERT_FALSE(spec.is_discarded()) << "cases.json does not parse; is ZOREL_SOURCE_DIR set?";
  const std::time_t clock = spec["clock"].get<std::time_t>();
  ASSERT_GE(spec["cases"].size(), 20u);
  for (const auto& c : spec["cases"]) {
    const std::string name = case_name(c);
    SCOPED_TRACE(name);
    Options opt;
    opt.trim_blocks = c.value("trim_blocks", true);
    opt.lstrip_blocks = c.value("lstrip_blocks", true);
    opt.keep_trailing_newline = c.value("keep_trailing_newline", false);
    Environment env(opt);
    env.add_function("raise_exception", raise_exception_function());
    env.add_function("strftime_now", strftime_now_function([clock] { return clock; }));
    const std::string source = read_file(dir / "templates" / (c["template"].get<std::string>() + ".jinja"));
    ASSERT_FALSE(source.empty());
    unwrap(env.add_template("chat_template", source));
    const auto context = nlohmann::ordered_json::parse(
        read_file(dir / "contexts" / (c["context"].get<std::string>() + ".json")));
    auto rendered = env.render("chat_template", from_json(context));
    const auto expected_text = dir / "outputs" / (name + ".txt");
    const auto expected_error = dir / "outputs" / (name + ".error");
    if (std::filesystem::exists(expected_error)) {
      ASSERT_FALSE(rendered) << "expected an error, got:\n" << *rendered;
      EXPECT_EQ(rendered.error().kind, Error::Kind::InvalidOperation);
      EXPECT_EQ(rendered.error().detail, read_file(expected_error));
      EXPECT_GT(rendered.error().line, 0);
    } else {
      ASSERT_TRUE(std::filesystem::exists(expected_text));
      EXPECT_EQ(unwrap(std::move(rendered)), read_file(expected_text));
    }
  }
}

}  // namespace
}  // namespace jinja
