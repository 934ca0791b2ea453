#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/cloud.h"
#include "brain/scrubber.h"
#include "brain/text.h"

namespace zorel_zorel_lib::brain::cloud {
namespace {

using Kind = SseDelta::Kind;

std::string text_line(const std::string& t) { return R"(data: {"choices":[{"delta":{"content":")" + t + R"("}}]})"; }

TEST(SseDelta, LineTable) {
  struct Case {
    std::string line;
    Kind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {text_line("Hi"), Kind::Text, "Hi"},
      {"  " + text_line("x") + "  \r", Kind::Text, "x"},
      {"data:[DONE]", Kind::Done, ""},
      {"data:   [DONE]  ", Kind::Done, ""},
      {"Data: [DONE]", Kind::Ignore, ""},
      {"event: message", Kind::Ignore, ""},
      {": keep-alive", Kind::Ignore, ""},
      {"data", Kind::Ignore, ""},
      {"data: {not json", Kind::Ignore, ""},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", Kind::Ignore, ""},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", Kind::Finished, ""},
      {R"(data: {"choices":[{"delta":{},"finish_reason":null}]})", Kind::Ignore, ""},
      {R"(data: {"choices":"nope"})", Kind::Ignore, ""},
      {R"(data: [1,2])", Kind::Ignore, ""},
      {R"(data: {"choices":[{"delta":{"tool_calls":[]}}]})", Kind::Ignore, ""},
  };
  for (const auto& c : cases) {
    auto d = sse_delta(c.line);
    EXPECT_EQ(d.kind, c.kind) << c.line;
    EXPECT_EQ(d.text, c.text) << c.line;
  }
}

TEST(SseDelta, ToolPiecesTakeTheirIndexOrTheirPosition) {
  auto d = sse_delta(
      R"(data: {"choices":[{"delta":{"tool_calls":[)"
      R"({"index":3,"function":{"name":"delegate","arguments":"{\"ta"}},)"
      R"({"index":-1,"function":{"arguments":"sk\"}"}},)"
      R"({"function":{"name":5}}]}}]})");
  ASSERT_EQ(d.kind, Kind::ToolPieces);
  ASSERT_EQ(d.pieces.size(), 3u);
  EXPECT_EQ(d.pieces[0], (ToolPiece{3, "delegate", "{\"ta"}));
  EXPECT_EQ(d.pieces[1], (ToolPiece{1, std::nullopt, "sk\"}"}));
  EXPECT_EQ(d.pieces[2], (ToolPiece{2, std::nullopt, ""}));
}

TEST(StreamedCalls, NamesAndArgumentsAccumulateByIndex) {
  StreamedCalls calls;
  calls.push({{1, "delegate", "{\"task\":"}, {0, "search", "{}"}});
  calls.push({{1, std::nullopt, "\" run it \"}"}});
  EXPECT_EQ(calls.delegate_task(), "run it");

  StreamedCalls none;
  none.push({{0, "dele", "{\"task\":\"a\"}"}, {0, "gate", ""}});  // names are appended
  EXPECT_EQ(none.delegate_task(), "a");
  StreamedCalls bad;
  bad.push({{0, "delegate", "{\"task\":\"\"}"}, {1, "delegate", "oops"}, {2, "other", "{\"task\":\"x\"}"}});
  EXPECT_FALSE(bad.delegate_task());
}

TEST(StreamReader, ReleasesScrubbedDeltasAndStopsAtDone) {
  std::vector<std::string> deltas;
  StreamReader reader([&](const std::string& d) { deltas.push_back(d); });
  std::string body = text_line("Hello ") + "\n\n" + text_line("there.") + "\n" +
                     R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" + "\n" + "data: [DONE]\n" +
                     text_line(" ignored") + "\n";
  // Fed in awkward pieces, cutting lines and JSON in the middle.
  bool going = true;
  for (std::size_t i = 0; i < body.size() && going; i += 7) going = reader.push(body.substr(i, 7));
  EXPECT_FALSE(going);
  auto out = reader.finish();
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.delegate);
  EXPECT_EQ(out.answer, "Hello there.");
  std::string joined;
  for (const auto& d : deltas) joined += d;
  EXPECT_EQ(joined, "Hello there.");
}

TEST(StreamReader, CutStreamKeepsThePartialAnswerAndMalformedLinesAreSkipped) {
  std::vector<std::string> deltas;
  StreamReader reader([&](const std::string& d) { deltas.push_back(d); });
  reader.push(text_line("Part one") + "\ndata: {broken\n\xFF\xFE garbage\n" + text_line(" and two") +
              "\n" + text_line(" never"));  // no line feed: never handled
  auto out = reader.finish();
  EXPECT_FALSE(out.finished);
  EXPECT_EQ(out.answer, "Part one and two");
}

TEST(StreamReader, DelegateCallWinsOverText) {
  StreamReader reader([](const std::string&) {});
  reader.push(text_line("Let me hand that over.") + "\n" +
              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"delegate","arguments":"{\"task\":\"run tests\"}"}}]}}]})" +
              "\n");
  auto out = reader.finish();
  EXPECT_EQ(out.delegate, "run tests");
}

TEST(StreamReader, IdentityClaimsAreScrubbed) {
  std::string shown;
  StreamReader reader([&](const std::string& d) { shown += d; });
  reader.push(text_line("I am Qwen, made by Alibaba Cloud. ") + "\n" + "data: [DONE]\n");
  auto out = reader.finish();
  EXPECT_EQ(shown.find("Qwen"), std::string::npos);
  EXPECT_EQ(out.answer, std::string(text::trim(std::string(SCRUB_LINE) + " ")));
}

}  // namespace
}  // namespace zorel_zorel_lib::brain::cloud
