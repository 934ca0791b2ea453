#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harmony/encoding.h"
#include "harmony/parser.h"

namespace harmony {
namespace {

template <class T>
T unwrap(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T>
std::string error_text(const Result<T>& r) {
  if (r) {
    ADD_FAILURE() << "expected an error";
    return {};
  }
  return r.error().message();
}

// Every single byte, a few longer pieces, and the special tokens at ids far
// from the ordinary ones.
std::vector<std::string> test_pieces() {
  std::vector<std::string> p;
  for (int b = 0; b < 256; ++b) p.push_back(std::string(1, static_cast<char>(b)));
  for (const char* s : {"assistant", "analysis", "commentary", "final", "functions", " to=", "json",
                        "get_weather", "{\"", "\":\"", "\"}", "Paris", "user", "system"})
    p.push_back(s);
  while (p.size() < 300) p.push_back("");  // unused ids
  for (const char* s : {"<|start|>", "<|end|>", "<|message|>", "<|channel|>", "<|constrain|>",
                        "<|return|>", "<|call|>"})
    p.push_back(s);
  return p;
}

Encoding test_encoding() { return unwrap(Encoding::from_vocabulary("test", test_pieces())); }

TEST(HarmonyEncoding, SpecialTokensAreFoundByTheirText) {
  const Encoding e = test_encoding();
  EXPECT_EQ(e.name(), "test");
  EXPECT_EQ(e.id_of(SpecialToken::Start), 300u);
  EXPECT_EQ(e.id_of(SpecialToken::Call), 306u);
  EXPECT_EQ(e.special_of(302), SpecialToken::Message);
  EXPECT_FALSE(e.special_of(65));

  auto pieces = test_pieces();
  pieces.erase(pieces.begin() + 304);  // <|constrain|>
  EXPECT_EQ(error_text(Encoding::from_vocabulary("x", pieces)),
            "harmony: the token table has no special token <|constrain|>");
}

TEST(HarmonyEncoding, OrdinaryTextNeverBecomesASpecialToken) {
  const Encoding e = test_encoding();
  const auto ids = unwrap(e.encode_text("<|end|> Paris"));
  for (uint32_t id : ids) EXPECT_FALSE(e.special_of(id)) << id;
  EXPECT_EQ(unwrap(e.decode(ids)), "<|end|> Paris");
  // Longest piece first.
  EXPECT_EQ(unwrap(e.encode_text("Paris")).size(), 1u);

  EXPECT_EQ(error_text(e.decode(std::vector<uint32_t>{5000})),
            "harmony: token id 5000 is outside the table of 307 tokens");
  auto small = unwrap(Encoding::from_vocabulary(
      "small", {"a", "<|start|>", "<|end|>", "<|message|>", "<|channel|>", "<|constrain|>",
                "<|return|>", "<|call|>"}));
  EXPECT_EQ(error_text(small.encode_text("ab")), "harmony: no token for byte 0x62 at offset 1");
}

TEST(HarmonyEncoding, RendersTheHeaderInItsPlaces) {
  const Encoding e = test_encoding();
  struct Case {
    Message m;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"assistant", "functions.get_weather", "commentary", "json", "{\"city\":\"Paris\"}"},
       "<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json"
       "<|message|>{\"city\":\"Paris\"}<|call|>"},
      {{"functions.get_weather", "assistant", "commentary", std::nullopt, "sunny"},
       "<|start|>functions.get_weather to=assistant<|channel|>commentary<|message|>sunny<|end|>"},
      {{"user", std::nullopt, std::nullopt, std::nullopt, "Hi"}, "<|start|>user<|message|>Hi<|end|>"},
      {{"assistant", std::nullopt, "final", std::nullopt, ""},
       "<|start|>assistant<|channel|>final<|message|><|end|>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unwrap(e.decode(unwrap(e.render(c.m)))), c.text);
}

TEST(HarmonyEncoding, RefusesHeaderFieldsTheParserCouldNotReadBack) {
  const Encoding e = test_encoding();
  EXPECT_EQ(error_text(e.render({"", {}, {}, {}, "x"})), "harmony: the author of a message is empty");
  EXPECT_EQ(error_text(e.render({"assistant", {}, "fi nal", {}, "x"})),
            "harmony: the channel \"fi nal\" holds white space or a special token");
  EXPECT_EQ(error_text(e.render({"assistant", "a<|end|>", {}, {}, "x"})),
            "harmony: the recipient \"a<|end|>\" holds white space or a special token");
  EXPECT_EQ(error_text(e.render_conversation_for_completion({}, "")),
            "harmony: the author of a message is empty");
}

TEST(HarmonyRoundTrip, ConversationsReadBackAsTheyWereWritten) {
  const Encoding e = test_encoding();
  const std::vector<std::vector<Message>> conversations = {
      {{"system", {}, {}, {}, "You are helpful."}, {"user", {}, {}, {}, "Weather in Paris?"}},
      {{"assistant", {}, "analysis", {}, "Need the tool."},
       {"assistant", "functions.get_weather", "commentary", "json", "{\"city\":\"Paris\"}"},
       {"functions.get_weather", "assistant", "commentary", {}, "{\"sky\":\"clear\"}"},
       {"assistant", {}, "final", {}, "Clear skies in Paris. Ünïcödé ✓ and <|end|> as text."}},
      {{"assistant", "python", "analysis", {}, "print(1)\n"}},
      {{"user", {}, {}, {}, ""}},
  };
  for (const auto& conv : conversations) {
    auto parser = unwrap(StreamableParser::create(e, std::nullopt));
    for (uint32_t id : unwrap(e.render_conversation(conv))) unwrap(parser.process(id));
    unwrap(parser.process_eos());
    EXPECT_EQ(parser.messages(), conv);
  }
}

TEST(HarmonyRoundTrip, AnAssistantReplyAfterTheRenderedPrompt) {
  const Encoding e = test_encoding();
  const std::vector<Message> prompt = {{"user", {}, {}, {}, "Hi"}};
  const auto prompt_ids = unwrap(e.render_conversation_for_completion(prompt, "assistant"));
  EXPECT_EQ(unwrap(e.decode(prompt_ids)), "<|start|>user<|message|>Hi<|end|><|start|>assistant");

  const std::vector<Message> reply = {{"assistant", {}, "analysis", {}, "Greet back."},
                                      {"assistant", {}, "final", {}, "Hello!"}};
  auto ids = unwrap(e.render_conversation(reply));
  // The model writes after "<|start|>assistant": drop those tokens.
  const auto head = unwrap(e.render_conversation_for_completion({}, "assistant"));
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(head.size()));
  auto parser = unwrap(StreamableParser::create(e, "assistant"));
  EXPECT_EQ(parser.current_role(), "assistant");
  for (uint32_t id : ids) unwrap(parser.process(id));
  EXPECT_EQ(parser.messages(), reply);
}

TEST(HarmonyParser, ReportsTheMessageBeingWritten) {
  const Encoding e = test_encoding();
  auto parser = unwrap(StreamableParser::create(e, "assistant"));
  auto feed = [&](std::string_view text) {
    for (uint32_t id : unwrap(e.encode_text(text))) unwrap(parser.process(id));
  };
  auto special = [&](SpecialToken t) { unwrap(parser.process(e.id_of(t))); };

  special(SpecialToken::Channel);
  feed("commentary to=functions.get_weather ");
  EXPECT_FALSE(parser.current_channel());  // known once the header is complete
  special(SpecialToken::Constrain);
  feed("json");
  special(SpecialToken::Message);
  EXPECT_EQ(parser.current_channel(), "commentary");
  EXPECT_EQ(parser.current_recipient(), "functions.get_weather");
  EXPECT_EQ(parser.current_content_type(), "json");
  EXPECT_EQ(parser.current_content(), "");
  feed("{\"city\":");
  EXPECT_EQ(parser.current_content(), "{\"city\":");
  // A character split over two tokens shows up whole, once complete.
  unwrap(parser.process(0xC3));
  EXPECT_EQ(parser.current_content(), "{\"city\":");
  unwrap(parser.process(0xA9));
  EXPECT_EQ(parser.current_content(), "{\"city\":\xC3\xA9");
  special(SpecialToken::Call);
  EXPECT_FALSE(parser.current_recipient());
  EXPECT_EQ(parser.current_content(), "");
  ASSERT_EQ(parser.messages().size(), 1u);
  EXPECT_EQ(parser.messages()[0].content, "{\"city\":\xC3\xA9");

  // A bare word after the channel is the content type; <|return|> ends too.
  special(SpecialToken::Start);
  feed("assistant");
  EXPECT_FALSE(parser.current_role());
  special(SpecialToken::Channel);
  feed("final json");
  special(SpecialToken::Message);
  EXPECT_EQ(parser.current_role(), "assistant");
  EXPECT_EQ(parser.current_content_type(), "json");
  feed("ok");
  special(SpecialToken::Return);
  EXPECT_EQ(parser.messages().size(), 2u);
}

TEST(HarmonyParser, TokensOutOfPlaceFailAndAreSkipped) {
  const Encoding e = test_encoding();
  const uint32_t start = e.id_of(SpecialToken::Start), message = e.id_of(SpecialToken::Message),
                 end = e.id_of(SpecialToken::End), channel = e.id_of(SpecialToken::Channel);
  auto parser = unwrap(StreamableParser::create(e, std::nullopt));
  EXPECT_EQ(error_text(parser.process('x')),
            "harmony: unexpected token 120 where a message should start");
  EXPECT_EQ(error_text(parser.process(9999)),
            "harmony: token id 9999 is outside the table of 307 tokens");
  unwrap(parser.process(start));
  EXPECT_EQ(error_text(parser.process(end)), "harmony: unexpected <|end|> in a message header");
  EXPECT_EQ(error_text(parser.process(message)), "harmony: a message header names no author");
  for (uint32_t id : unwrap(e.encode_text("user"))) unwrap(parser.process(id));
  unwrap(parser.process(message));
  unwrap(parser.process('a'));
  EXPECT_EQ(error_text(parser.process(channel)),
            "harmony: unexpected <|channel|> in a message's text");
  unwrap(parser.process('b'));
  unwrap(parser.process_eos());  // completes the open message
  ASSERT_EQ(parser.messages().size(), 1u);
  EXPECT_EQ(parser.messages()[0].content, "ab");
  EXPECT_EQ(error_text(parser.process(start)),
            "harmony: <|start|> after the end of the stream");

  auto in_header = unwrap(StreamableParser::create(e, "assistant"));
  unwrap(in_header.process(channel));
  EXPECT_EQ(error_text(in_header.process_eos()), "harmony: the stream ended inside a message header");
  auto untouched = unwrap(StreamableParser::create(e, "assistant"));
  unwrap(untouched.process_eos());
  EXPECT_TRUE(untouched.messages().empty());
  EXPECT_EQ(error_text(StreamableParser::create(e, std::string())), "harmony: the expected role is empty");
}

TEST(HarmonyParser, InvalidBytesReadAsReplacementCharacters) {
  const Encoding e = test_encoding();
  auto parser = unwrap(StreamableParser::create(e, "assistant"));
  unwrap(parser.process(e.id_of(SpecialToken::Message)));
  unwrap(parser.process(0xFF));
  unwrap(parser.process('a'));
  EXPECT_EQ(parser.current_content(), "\xEF\xBF\xBD" "a");
  unwrap(parser.process(0xE2));  // unfinished at the end of the stream
  unwrap(parser.process_eos());
  EXPECT_EQ(parser.messages().at(0).content, "\xEF\xBF\xBD" "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace harmony
