#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "reasoning_parsers/tag_based.h"
#include "sequence/utf8.h"

namespace corrin_core::pipeline {
namespace {

using namespace corrin_core::testing;

enum Tok : uint32_t {
  kBos, kHello, kWor, kLd, kEAcute1, kEAcute2, kEmoji1, kEmoji2, kEmoji3, kEos,
  kE, kN, kD, kSpace, kToolOpen, kCallHead, kCallArgs, kToolClose, kThink, kThinkEnd,
  kHmm, kA, kMarkerX, kEN, kDX, kVocab
};

std::vector<std::string> pieces() {
  return {"<s>", "Hello", " wor", "ld", "\xC3", "\xA9", "\xF0\x9F", "\x98", "\x80", "</s>",
          "E", "N", "D", " ", "<tool_call>", "{\"name\":\"f\",", "\"arguments\":{\"a\":1}}",
          "</tool_call>", "<think>", "</think>", "hmm", "a", "\xE2\x96\x81x", "EN", "DX"};
}

std::unique_ptr<ToolCallState> qwen_tools(ToolChoice choice = ToolChoice{ToolChoice::Auto{}}) {
  Tool t;
  t.function.name = "f";
  return std::make_unique<ToolCallState>(
      unwrap(ToolCallState::create(std::move(choice), std::vector<Tool>{t}, ToolCallFormat::Qwen)));
}

// One request of `n` choices on a channel of `capacity`, fed token by token.
struct Request {
  explicit Request(bool streaming, bool chat = true, std::size_t n = 1, std::size_t capacity = 64)
      : pipeline(pieces(), {kEos, kToolOpen, kToolClose}),
        channel(rt::channel<Response>(capacity)),
        group(SequenceGroup(n, streaming, chat)) {
    pipeline.eos = {kEos};
  }

  Sequence& add(SeqOptions o = {}) {
    o.id = seqs.size() + 7;
    o.response_index = seqs.size();
    seqs.push_back(make_seq(channel.first, group, std::move(o)));
    return *seqs.back();
  }

  Result<void> feed(Sequence& seq, uint32_t token, float logprob = -0.25f) {
    Logprobs lp;
    lp.token = token;
    lp.logprob = logprob;
    lp.bytes = pieces().at(token);
    if (seq.return_logprobs) lp.top_logprobs = std::vector<TopLogprob>{{token, logprob, std::nullopt}};
    return finish_or_add_toks_to_seq(pipeline, cacher, seq, lp, std::vector<uint32_t>{kEos}, true);
  }
  void feed_all(Sequence& seq, const std::vector<uint32_t>& tokens) {
    for (uint32_t t : tokens) unwrap(feed(seq, t));
  }
  std::vector<Response> messages() { return drain(channel.second); }

  FakePipeline pipeline;
  CountingPrefixCacher cacher;
  std::pair<rt::Sender<Response>, rt::Receiver<Response>> channel;
  SharedGroup group;
  std::vector<std::unique_ptr<Sequence>> seqs;
};

// The streamed chat pieces of one sequence, in order.
std::vector<ChunkChoice> chat_pieces(const std::vector<Response>& msgs) {
  std::vector<ChunkChoice> out;
  for (const auto& m : msgs)
    for (const auto& c : payload<response::Chunk>(m).chunk.choices) out.push_back(c);
  return out;
}

std::string joined_content(const std::vector<ChunkChoice>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p.delta.content.value_or("");
  return s;
}

StopReason state_reason(const Sequence& seq) {
  const SequenceState st = seq.getstate();
  EXPECT_EQ(st.kind, SequenceState::Kind::Finished);
  return st.reason;
}

TEST(FinishStreaming, DeltasNeverSplitAMultiByteCharacter) {
  for (bool chat : {true, false}) {
    Request r(true, chat);
    Sequence& seq = r.add();
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> finish;
    const std::vector<uint32_t> tokens = {kHello, kEAcute1, kEAcute2, kEmoji1, kEmoji2, kEmoji3, kA, kEos};
    std::vector<std::size_t> messages_per_token;
    for (uint32_t t : tokens) {
      unwrap(r.feed(seq, t));
      auto msgs = r.messages();
      messages_per_token.push_back(msgs.size());
      for (const auto& m : msgs) {
        if (chat) {
          for (const auto& c : payload<response::Chunk>(m).chunk.choices) {
            texts.push_back(c.delta.content.value_or(""));
            finish.push_back(c.finish_reason);
          }
        } else {
          for (const auto& c : payload<response::CompletionChunk>(m).chunk.choices) {
            texts.push_back(c.text);
            finish.push_back(c.finish_reason);
          }
        }
      }
    }
    // Nothing is sent while a character waits for its remaining bytes.
    EXPECT_EQ(messages_per_token, (std::vector<std::size_t>{1, 0, 1, 0, 0, 1, 1, 1})) << chat;
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "\xC3\xA9", "\xF0\x9F\x98\x80", "a", ""}));
    for (const auto& t : texts) EXPECT_EQ(valid_utf8_prefix({reinterpret_cast<const uint8_t*>(t.data()), t.size()}), t.size());
    EXPECT_EQ(finish.back(), "stop");
    EXPECT_EQ(state_reason(seq), StopReason::eos());
  }
}

TEST(FinishStreaming, LastChatPieceOnEndOfSequenceCarriesUsage) {
  Request r(true);
  Sequence& seq = r.add(SeqOptions{}.with_prompt({kBos, kBos}));
  r.feed_all(seq, {kHello, kWor});
  auto first = r.messages();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(payload<response::Chunk>(first[0]).chunk.usage);
  const auto& chunk = payload<response::Chunk>(first[0]).chunk;
  EXPECT_EQ(chunk.id, "7");
  EXPECT_EQ(chunk.model, "test-model");
  EXPECT_EQ(chunk.object, "chat.completion.chunk");
  EXPECT_EQ(chunk.system_fingerprint, "local");
  EXPECT_EQ(chunk.created, 1700000000u);
  EXPECT_EQ(chunk.choices.at(0).delta.role, "assistant");

  unwrap(r.feed(seq, kEos));
  auto last = r.messages();
  ASSERT_EQ(last.size(), 1u);
  const auto& end = payload<response::Chunk>(last[0]).chunk;
  ASSERT_EQ(end.choices.size(), 1u);
  EXPECT_EQ(end.choices[0].delta.content, "");
  EXPECT_EQ(end.choices[0].finish_reason, "stop");
  ASSERT_TRUE(end.usage);
  EXPECT_EQ(end.usage->prompt_tokens, 2u);
  EXPECT_EQ(end.usage->completion_tokens, 3u);
  EXPECT_EQ(r.cacher.added, (std::vector<std::size_t>{7}));
  EXPECT_EQ(r.pipeline.resets, 1);
}

// Stop strings that span two or three tokens, streamed and whole.
TEST(Finish, StopStringSpanningTokensStopsThere) {
  struct Case {
    std::string stop;
    std::vector<uint32_t> tokens;  // the last one completes the stop string
    std::string answer;            // the whole answer, without the stop string
    std::string streamed;          // what the stream carries, stop string included
  };
  const std::vector<Case> cases = {
      {"EN", {kHello, kE, kN}, "Hello", "HelloEN"},
      {"END", {kHello, kE, kN, kD}, "Hello", "HelloEND"},
      {"END", {kHello, kEN, kDX}, "Hello", "HelloENDX"},
      {"o wor", {kHello, kWor}, "Hell", "Hello wor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    {
      Request r(false);
      Sequence& seq = r.add(SeqOptions{}.with_stop_strings({"zz", c.stop}));
      for (std::size_t i = 0; i + 1 < c.tokens.size(); ++i) {
        unwrap(r.feed(seq, c.tokens[i]));
        EXPECT_TRUE(r.messages().empty());
      }
      unwrap(r.feed(seq, c.tokens.back()));
      auto msgs = r.messages();
      ASSERT_EQ(msgs.size(), 1u);
      const auto& done = payload<response::Done>(msgs[0]).response;
      EXPECT_EQ(done.object, "chat.completion");
      ASSERT_EQ(done.choices.size(), 1u);
      EXPECT_EQ(done.choices[0].message.content, c.answer);
      EXPECT_EQ(done.choices[0].finish_reason, "stop");
      EXPECT_EQ(state_reason(seq).kind, StopReason::Kind::StopString);
      EXPECT_EQ(state_reason(seq).stop_string_index, 1u);
    }
    {
      Request r(true);
      Sequence& seq = r.add(SeqOptions{}.with_stop_strings({c.stop}));
      r.feed_all(seq, c.tokens);
      auto pieces_ = chat_pieces(r.messages());
      ASSERT_FALSE(pieces_.empty());
      EXPECT_EQ(joined_content(pieces_), c.streamed);
      EXPECT_EQ(pieces_.back().finish_reason, "stop");
      for (std::size_t i = 0; i + 1 < pieces_.size(); ++i) EXPECT_FALSE(pieces_[i].finish_reason);
    }
  }
}

TEST(Finish, CompletionAnswerEndsBeforeStopString) {
  Request r(false, false);
  Sequence& seq = r.add(SeqOptions{}.with_stop_strings({"END"}));
  r.feed_all(seq, {kSpace, kHello, kE, kN, kD});
  auto msgs = r.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& done = payload<response::CompletionDone>(msgs[0]).response;
  EXPECT_EQ(done.object, "text_completion");
  ASSERT_EQ(done.choices.size(), 1u);
  EXPECT_EQ(done.choices[0].text, "Hello");  // leading space removed too
  EXPECT_EQ(done.choices[0].finish_reason, "stop");
}

TEST(Finish, LengthStopStreamsTheLastTokenWithLength) {
  Request r(true);
  Sequence& seq = r.add(SeqOptions{}.with_max_len(3));
  r.feed_all(seq, {kHello, kWor, kLd});
  auto pieces_ = chat_pieces(r.messages());
  ASSERT_EQ(pieces_.size(), 3u);
  EXPECT_EQ(pieces_[2].delta.content, "ld");
  EXPECT_EQ(pieces_[2].finish_reason, "length");
  EXPECT_EQ(state_reason(seq), StopReason::max_length(3));

  Request whole(false);
  Sequence& s2 = whole.add();
  whole.pipeline.max_seq_len = 2;
  whole.feed_all(s2, {kHello, kWor});
  EXPECT_TRUE(whole.messages().empty());
  unwrap(whole.feed(s2, kLd));
  auto msgs = whole.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& done = payload<response::Done>(msgs[0]).response;
  EXPECT_EQ(done.choices.at(0).finish_reason, "length");
  EXPECT_EQ(done.choices.at(0).message.content, "Hello world");
  EXPECT_EQ(state_reason(s2), StopReason::model_max_length(2));
}

TEST(Finish, EndOfSequenceGivesTheWholeAnswer) {
  Request r(false);
  Sequence& seq = r.add(SeqOptions{}.with_logprobs());
  r.feed_all(seq, {kSpace, kHello, kMarkerX, kEos});
  auto msgs = r.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& done = payload<response::Done>(msgs[0]).response;
  ASSERT_EQ(done.choices.size(), 1u);
  // Final answers keep the word marker; leading white space is removed.
  EXPECT_EQ(done.choices[0].message.content, "Hello\xE2\x96\x81x");
  EXPECT_EQ(done.choices[0].finish_reason, "stop");
  EXPECT_FALSE(done.choices[0].message.tool_calls);
  ASSERT_TRUE(done.choices[0].logprobs && done.choices[0].logprobs->content);
  const auto& lps = *done.choices[0].logprobs->content;
  ASSERT_EQ(lps.size(), 4u);
  EXPECT_EQ(lps[1].token, "Hello");
  EXPECT_EQ(lps[3].token, "</s>");
  EXPECT_EQ(done.usage.completion_tokens, 4u);
  EXPECT_EQ(state_reason(seq), StopReason::eos());
}

TEST(FinishStreaming, WordMarkerBecomesASpaceInStreamedText) {
  Request r(true);
  Sequence& seq = r.add(SeqOptions{}.with_logprobs());
  r.feed_all(seq, {kHello, kMarkerX});
  auto pieces_ = chat_pieces(r.messages());
  ASSERT_EQ(pieces_.size(), 2u);
  EXPECT_EQ(pieces_[1].delta.content, " x");
  ASSERT_TRUE(pieces_[1].logprobs);
  EXPECT_EQ(pieces_[1].logprobs->token, "\xE2\x96\x81x");
  EXPECT_EQ(pieces_[1].logprobs->bytes, (std::vector<uint8_t>{0xE2, 0x96, 0x81, 'x'}));
}

TEST(FinishStreaming, ToolCallIsHeldBackAndReportedWithToolCalls) {
  Request r(true);
  Sequence& seq = r.add(SeqOptions{}.with_tools(qwen_tools()));
  unwrap(r.feed(seq, kToolOpen));
  unwrap(r.feed(seq, kCallHead));
  EXPECT_TRUE(r.messages().empty());  // could still be a call: held back
  EXPECT_TRUE(seq.recognizer);        // the call's continuation grammar is active
  EXPECT_EQ(seq.tool_call_state->grammar_activation(), GrammarActivation::Continuation);
  unwrap(r.feed(seq, kCallArgs));
  EXPECT_TRUE(r.messages().empty());
  unwrap(r.feed(seq, kToolClose));
  auto pieces_ = chat_pieces(r.messages());
  ASSERT_EQ(pieces_.size(), 1u);
  EXPECT_EQ(pieces_[0].finish_reason, "tool_calls");
  ASSERT_TRUE(pieces_[0].delta.tool_calls);
  ASSERT_EQ(pieces_[0].delta.tool_calls->size(), 1u);
  EXPECT_EQ(pieces_[0].delta.tool_calls->at(0).function.name, "f");
  EXPECT_EQ(pieces_[0].delta.tool_calls->at(0).function.arguments, "{\"a\":1}");
  EXPECT_EQ(state_reason(seq).kind, StopReason::Kind::ToolCalls);
}

TEST(Finish, WholeAnswerWithToolCallReportsToolCallsEvenAfterEndOfSequence) {
  Request r(false);
  Sequence& seq = r.add(SeqOptions{}.with_tools(qwen_tools()));
  // The end of the call's text already completes the call and ends the sequence.
  r.feed_all(seq, {kToolOpen, kCallHead, kCallArgs, kToolClose});
  auto msgs = r.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& done = payload<response::Done>(msgs[0]).response;
  ASSERT_EQ(done.choices.size(), 1u);
  EXPECT_EQ(done.choices[0].finish_reason, "tool_calls");
  ASSERT_TRUE(done.choices[0].message.tool_calls);
  EXPECT_EQ(done.choices[0].message.tool_calls->at(0).function.name, "f");
  EXPECT_EQ(state_reason(seq), StopReason::eos());
}

TEST(Finish, PlainTextWithToolsIsAnAnswer) {
  {
    Request r(true);
    Sequence& seq = r.add(SeqOptions{}.with_tools(qwen_tools()));
    r.feed_all(seq, {kHello, kWor, kEos});
    auto streamed = chat_pieces(r.messages());
    EXPECT_EQ(joined_content(streamed), "Hello wor");
    EXPECT_EQ(streamed.back().finish_reason, "stop");
    for (const auto& p : streamed) EXPECT_FALSE(p.delta.tool_calls);
  }
  Request r(false);
  Sequence& seq = r.add(SeqOptions{}.with_tools(qwen_tools()));
  r.feed_all(seq, {kHello, kWor, kLd, kEos});
  auto msgs = r.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& done = payload<response::Done>(msgs[0]).response;
  EXPECT_EQ(done.choices.at(0).finish_reason, "stop");
  EXPECT_EQ(done.choices.at(0).message.content, "Hello world");
  EXPECT_FALSE(done.choices.at(0).message.tool_calls);
}

TEST(Finish, ReasoningTextIsSeparated) {
  const std::vector<uint32_t> tokens = {kThink, kHmm, kThinkEnd, kHello, kWor, kLd, kEos};
  {
    Request r(false);
    Sequence& seq = r.add();
    seq.enable_reasoning(std::make_unique<TagReasoningContext>(TagReasoningContext::with_tags("<think>", "</think>")));
    r.feed_all(seq, tokens);
    auto msgs = r.messages();
    ASSERT_EQ(msgs.size(), 1u);
    const auto& msg = payload<response::Done>(msgs[0]).response.choices.at(0).message;
    EXPECT_EQ(msg.reasoning_content, "hmm");
    EXPECT_EQ(msg.content, "Hello world");
  }
  {
    Request r(true);
    Sequence& seq = r.add();
    seq.enable_reasoning(std::make_unique<TagReasoningContext>(TagReasoningContext::with_tags("<think>", "</think>")));
    r.feed_all(seq, tokens);
    std::string reasoning, content;
    for (const auto& p : chat_pieces(r.messages())) {
      reasoning += p.delta.reasoning_content.value_or("");
      content += p.delta.content.value_or("");
    }
    EXPECT_EQ(reasoning, "hmm");
    EXPECT_EQ(content, "Hello world");
  }
}

TEST(Finish, SeveralChoicesSendOnceEveryChoiceHasItsPiece) {
  Request r(true, true, 2);
  Sequence& a = r.add();
  Sequence& b = r.add();
  unwrap(r.feed(a, kHello));
  EXPECT_TRUE(r.messages().empty());
  unwrap(r.feed(b, kA));
  auto msgs = r.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& choices = payload<response::Chunk>(msgs[0]).chunk.choices;
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].delta.content, "Hello");
  EXPECT_EQ(choices[0].index, 0u);
  EXPECT_EQ(choices[1].delta.content, "a");
  EXPECT_EQ(choices[1].index, 1u);

  Request whole(false, true, 2);
  Sequence& c = whole.add();
  Sequence& d = whole.add();
  whole.feed_all(c, {kHello, kEos});
  EXPECT_TRUE(whole.messages().empty());
  whole.feed_all(d, {kA, kEos});
  auto done = whole.messages();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(payload<response::Done>(done[0]).response.choices.size(), 2u);
}

TEST(Finish, CanceledSequenceStopsWithCanceled) {
  Request r(true);
  Sequence& seq = r.add();
  unwrap(r.feed(seq, kHello));
  seq.set_state(SequenceState::finished(StopReason::canceled()));
  unwrap(r.feed(seq, kWor));
  auto pieces_ = chat_pieces(r.messages());
  ASSERT_EQ(pieces_.size(), 2u);
  EXPECT_EQ(pieces_[1].finish_reason, "canceled");
}

TEST(Finish, DroppedReceiver) {
  {
    Request r(true);
    Sequence& seq = r.add();
    r.channel.second = rt::Receiver<Response>();
    unwrap(r.feed(seq, kHello));  // the step goes on
    EXPECT_EQ(state_reason(seq), StopReason::canceled());
    EXPECT_EQ(r.pipeline.resets, 1);
  }
  {
    Request r(false);
    Sequence& seq = r.add();
    r.channel.second = rt::Receiver<Response>();
    unwrap(r.feed(seq, kHello));
    EXPECT_EQ(error_text(r.feed(seq, kEos)), "channel closed");
  }
}

TEST(Finish, ReturnedFailures) {
  {
    Request r(true);
    Sequence& seq = r.add();
    r.pipeline.with_factory = false;
    EXPECT_EQ(error_text(r.feed(seq, kHello)),
              "`finish_or_add_toks_to_seq` requires the pipeline to have a token trie");
  }
  {
    Request r(false);
    Sequence& seq = r.add();
    r.cacher.fail_evict = true;
    EXPECT_EQ(error_text(r.feed(seq, kEos)), "evict failed");
  }
}

TEST(Finish, UndecodableLogprobTokenIsAnsweredAsAnError) {
  Request r(false);
  Sequence& seq = r.add(SeqOptions{}.with_logprobs());
  r.pipeline.tok = std::make_shared<PieceTokenizer>(std::vector<std::string>{"<fail>"});
  unwrap(r.feed(seq, kEos));  // success for the step
  auto msgs = r.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<response::InternalError>(msgs[0].value));
  EXPECT_EQ(seq.getstate().kind, SequenceState::Kind::Failed);
}

}  // namespace
}  // namespace corrin_core::pipeline
