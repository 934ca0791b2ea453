#include "tools/json_text.h"

#include <gtest/gtest.h>

namespace corrin_core {
namespace {

TEST(JsonText, FailuresTellUnfinishedTextFromWrongText) {
  struct Case {
    std::string text;
    bool ok, unfinished;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,{"b":"c"}]})", true, false, ""},
      {" 42 \n", true, false, ""},
      {"{", false, true, ""},
      {R"({"a")", false, true, ""},
      {R"({"a":"xy)", false, true, ""},
      {R"({"a":"\u12)", false, true, ""},
      {"[1,", false, true, ""},
      {"tru", false, true, ""},
      {"-", false, true, ""},
      {"", false, true, ""},
      {R"({"a":x})", false, false, ""},
      {R"({"a":1} x)", false, false, "trailing characters at line 1 column 9"},
      {"{} t", false, false, "trailing characters at line 1 column 4"},
      {"[1]\n]", false, false, "trailing characters at line 2 column 1"},
      {std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']'), true, false, ""},
      {std::string(kJsonDepthLimit + 1, '['), false, false, "recursion limit exceeded"},
      {std::string(100000, '[') + std::string(100000, ']'), false, false, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto r = read_json(c.text);
    const std::string shown = c.text.substr(0, 40);
    ASSERT_EQ(r.has_value(), c.ok) << shown;
    if (c.ok) continue;
    EXPECT_EQ(r.error().unfinished, c.unfinished) << shown << ": " << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << shown << ": " << r.error().message;
  }
}

TEST(JsonText, OrderedReadingKeepsKeyOrderAndTheFirstPlaceOfARepeatedKey) {
  const auto v = read_ordered_json(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":3,"a":2})");
}

TEST(JsonText, WritingTextThatIsNotUtf8Fails) {
  const auto ok = write_json(nlohmann::json{{"k", "Ünï ✓"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"k\":\"Ünï ✓\"}");
  const auto bad = write_json(nlohmann::json("\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot write JSON: ")) << bad.error().message();
}

TEST(JsonText, ToOrderedKeepsEveryValue) {
  const auto j = nlohmann::json::parse(R"({"b":[1,-2,3.5,true,null,"s"],"a":{"c":18446744073709551615}})");
  EXPECT_EQ(to_ordered(j).dump(), j.dump());
}

}  // namespace
}  // namespace corrin_core
