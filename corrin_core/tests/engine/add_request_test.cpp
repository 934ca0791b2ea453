#include "engine/add_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_fixture.h"
#include "scheduler/default_scheduler.h"

namespace corrin_core::engine_test {
namespace {

using corrin_test::unwrap;

TEST(EngineTest, BadRequestsAreRefusedWithTheirMessageAndTheEngineGoesOn) {
  struct Case {
    const char* name;
    std::function<void(NormalRequest&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no messages", [](NormalRequest& r) { std::get<RequestMessage::Chat>(r.messages.value).messages.clear(); },
       "Received an empty prompt."},
      {"no raw tokens", [](NormalRequest& r) { r.messages.value = RequestMessage::CompletionTokens{}; },
       "Received an empty prompt."},
      {"max tokens 0", [](NormalRequest& r) { r.sampling_params.max_len = 0; },
       "max_tokens must be at least 1."},
      {"prompt too long",
       [](NormalRequest& r) {
         r.messages.value = RequestMessage::Completion{std::string(40, 'c'), false, std::nullopt};
       },
       "Prompt sequence length is greater than 32, perhaps consider using `truncate_sequence`?"},
      {"no choices", [](NormalRequest& r) { r.sampling_params.n_choices = 0; },
       "Number of choices must be greater than 0."},
      {"embedding on a text model",
       [](NormalRequest& r) { r.messages.value = RequestMessage::Embedding{"ab"}; },
       "Received a request incompatible for this model's category."},
      {"files without an agentic surface",
       [](NormalRequest& r) { r.files = std::vector<RequestedFile>{{"out.txt", std::nullopt}}; },
       "request.files is set but no agentic surface is enabled (enable_code_execution / tools / "
       "web_search / enable_shell / max_tool_rounds / tool_dispatch_url). Files cannot be "
       "produced without one of these."},
      {"grammar without a token environment",
       [](NormalRequest& r) { r.constraint.value = Constraint::Regex{"a+"}; },
       "Invalid grammar. No token environment (llg_factory) found."},
      {"tool choice naming no offered tool",
       [](NormalRequest& r) {
         Tool t;
         t.function.name = "lookup";
         r.tools = std::vector<Tool>{t};
         r.tool_choice = ToolChoice{ToolChoice::FunctionName{"missing"}};
       },
       "tool_choice references unknown tool `missing`."},
  };
  EngineHarness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [req, rx] = h.chat("ab");
    c.spoil(*req);
    h.send(std::move(req));
    Answer a = EngineHarness::collect(rx);
    ASSERT_EQ(a.responses.size(), 1u);
    EXPECT_EQ(error_text_of(a.last()), c.message);
  }
  EXPECT_EQ(h.engine->next_sequence_id(), 0u) << "no refused request became a sequence";

  auto [good, rx] = h.chat("ab");
  h.send(std::move(good));
  EXPECT_NE(EngineHarness::collect(rx).last_as<response::Done>(), nullptr);
}

TEST(EngineTest, ChatOnAModelWhoseTemplateRecordHasNoTextIsRefused) {
  EngineHarness h(8, /*start=*/false);
  h.model->template_without_text = true;
  h.start();
  auto [req, rx] = h.chat("ab");
  h.send(std::move(req));
  Answer a = EngineHarness::collect(rx);
  EXPECT_EQ(error_text_of(a.last()),
            "Received messages for a model which does not have a chat template. Either use a "
            "different model or pass a single string as the prompt");
  // A completion needs no template.
  auto [c, rx2] = h.chat("");
  c->messages.value = RequestMessage::Completion{"ab", false, std::nullopt};
  h.send(std::move(c));
  Answer answer = EngineHarness::collect(rx2);
  const auto* done = answer.last_as<response::CompletionDone>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.choices.at(0).text, "ab a");
}

TEST(EngineTest, AnOverLongPromptWithTruncationKeepsItsEnd) {
  EngineHarness h;
  auto [req, rx] = h.chat("ab");
  req->messages.value = RequestMessage::Completion{std::string(40, 'c'), false, std::nullopt};
  req->truncate_sequence = true;
  req->sampling_params.max_len = 2;
  h.send(std::move(req));
  Answer a = EngineHarness::collect(rx);
  const auto* done = a.last_as<response::CompletionDone>();
  ASSERT_NE(done, nullptr) << error_text_of(a.last());
  // 32 positions, 2 kept free for the answer.
  EXPECT_EQ(done->response.usage.prompt_tokens, 30u);
  EXPECT_EQ(done->response.choices.at(0).text, "ab ");
}

TEST(TruncationTest, KeepsRoomForTheAnswer) {
  struct Case {
    std::size_t len, max, start;
    std::optional<std::size_t> max_new;
  };
  for (const Case& c : std::vector<Case>{{5000, 4096, 1004, 100},
                                         {5000, 4096, 905, std::nullopt},
                                         {40, 32, 10, 2},
                                         {40, 32, 40, 32},
                                         {40, 32, 40, 1000}}) {
    EXPECT_EQ(truncation_start(c.len, c.max, c.max_new), c.start) << c.len << " " << c.max;
  }
}

TEST(EngineTest, TokenizeAndDetokenizeUseTheModelsTokenizer) {
  EngineHarness h;
  auto [ttx, trx] = rt::channel<Result<std::vector<uint32_t>>>(1);
  TokenizationRequest t;
  t.text = std::vector<ChatMessage>{{{"role", std::string("user")}, {"content", std::string("ab")}}};
  t.response = ttx;
  ASSERT_TRUE(h.requests.send(Request{std::move(t)}).has_value());
  auto ids = trx.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(unwrap(std::move(*ids)), (std::vector<uint32_t>{4, 5}));

  auto [dtx, drx] = rt::channel<Result<std::string>>(1);
  ASSERT_TRUE(h.requests.send(Request{DetokenizationRequest{{4, 3, 0}, true, dtx}}).has_value());
  auto text = drx.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(unwrap(std::move(*text)), "ab a");
}

TEST(DispatchTest, RequantizationFailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    const char* type;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"pipeline refuses", "q4_0", "ISQ requantization failed: not quantized"},
                                         {"unknown type", "q99", "ISQ requantization failed: "}}) {
    SCOPED_TRACE(c.name);
    corrin_test::LogCapture log("corrin_core::engine::add_request");
    EngineHarness h;
    ASSERT_TRUE(h.requests.send(Request{Request::ReIsq{c.type}}).has_value());
    sync_with(h);
    bool found = false;
    for (const auto& line : log.lines()) found |= line.find("warning " + c.prefix) == 0;
    EXPECT_TRUE(found);
  }
}

TEST(DispatchTest, TerminateAllSetsTheProcessWideFlagAndSendsNothing) {
  EngineHarness h;
  ASSERT_TRUE(h.requests.send(Request{Request::TerminateAllSeqsNextStep{}}).has_value());
  sync_with(h);
  EXPECT_TRUE(TERMINATE_ALL_NEXT_STEP.exchange(false));
}

TEST(DispatchTest, CalibrationOnAPipelineWithoutItAnswersTheError) {
  EngineHarness h;
  auto [tx, rx] = rt::channel<Result<CalibrationStatus>>(1);
  ASSERT_TRUE(
      h.requests.send(Request{CalibrationRequest{CalibrationRequest::Begin{}, tx}}).has_value());
  auto r = rx.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(corrin_test::error_text(*r), "This pipeline does not support online calibration.");
}

TEST(AdmissionTest, ChoicesGetConsecutiveIdsOneGroupDefaultsAndPreallocatedCaches) {
  EngineHarness h(8, /*start=*/false);
  auto [req, rx] = h.chat("ab");
  req->sampling_params.n_choices = 3;
  h.engine->add_request(std::move(*req));

  auto s = h.engine->scheduler()->lock_spin();
  const auto* sched = dynamic_cast<DefaultScheduler*>(&*s);
  ASSERT_NE(sched, nullptr);
  ASSERT_EQ(sched->waiting().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Sequence& seq = *sched->waiting()[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(seq.id, i);
    EXPECT_EQ(seq.response_index, i);
    EXPECT_EQ(seq.tokens, (std::vector<uint32_t>{4, 5}));
    // No temperature given: sampling at 1.0, not greedy; open filters.
    EXPECT_EQ(seq.sampler->temperature(), std::optional<double>(1.0));
    EXPECT_EQ(seq.sampler->top_k(), -1);
    EXPECT_EQ(seq.sampler->top_p(), 1.0);
    EXPECT_EQ(seq.sampler->min_p(), 0.0);
    // One zero key tensor per plain layer, the prompt rounded up to 512
    // positions, shared with the values (equal shapes).
    ASSERT_TRUE(seq.preallocated_cache.has_value());
    ASSERT_EQ(seq.preallocated_cache->size(), kLayers);
    for (const auto& pair : *seq.preallocated_cache) {
      ASSERT_TRUE(pair.has_value());
      EXPECT_EQ(pair->first.dims(), (std::vector<std::size_t>{1, 1, 512, 1}));
      EXPECT_EQ(pair->first.id(), pair->second.id());
    }
  }
  EXPECT_EQ(sched->waiting()[0]->get_mut_group()->n_choices, 3u);
  EXPECT_EQ(h.engine->next_sequence_id(), 3u);
  EXPECT_EQ(h.engine->counters().total_new_seqs->load(), 3u);
  // The loop is woken once the request is in.
  EXPECT_TRUE(h.engine->work_notify().try_notified());
}

TEST(AdmissionTest, StopTextsOfOneTokenBecomeStopIds) {
  EngineHarness h(8, /*start=*/false);
  auto [req, rx] = h.chat("ab");
  req->sampling_params.stop_toks = StopTokens::seqs({"ab", "a b"});
  h.engine->add_request(std::move(*req));
  auto s = h.engine->scheduler()->lock_spin();
  const auto& seq = *dynamic_cast<DefaultScheduler*>(&*s)->waiting().at(0);
  EXPECT_EQ(seq.stop_tokens, (std::vector<uint32_t>{4}));
  EXPECT_EQ(seq.stop_strings, (std::vector<std::string>{"a b"}));
}

}  // namespace
}  // namespace corrin_core::engine_test
