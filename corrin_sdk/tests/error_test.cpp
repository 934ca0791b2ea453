// The programming interface's error texts and the engine-failure conversions.
#include <gtest/gtest.h>

#include "corrin_sdk/error.h"
#include "corrin_sdk/messages.h"
#include "model_builder_trait.h"
#include "engine/logger.h"
#include "test_support.h"

namespace corrin_sdk {
namespace {

using corrin_core::CorrinError;
namespace resp = corrin_core::response;

TEST(SdkError, DisplayTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Error{Error::ModelLoad{corrin_core::Error::msg("bad file")}},
                   "model loading failed: bad file"});
  cases.push_back({Error{Error::Inference{corrin_core::Error::msg("boom")}}, "inference error: boom"});
  cases.push_back({Error{Error::RequestValidation{"x"}}, "request validation error: x"});
  cases.push_back({Error{Error::ModelError{"m", std::make_unique<corrin_core::ChatCompletionResponse>()}},
                   "model error: m"});
  cases.push_back({Error::channel_closed(), "channel error: channel closed"});
  cases.push_back({Error{Error::Registry{CorrinError::of(CorrinError::Kind::ModelNotFound, "m")}},
                   "ModelNotFound(\"m\")"});
  cases.push_back({Error{Error::Json{"eof"}}, "json error: eof"});
  cases.push_back({Error{Error::UnexpectedResponse{"Done"}}, "unexpected response type: expected Done"});
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(SdkError, ResponseErrorConversions) {
  auto conv = [](auto v) {
    return Error::from_response_err(std::make_unique<corrin_core::ResponseErr>(
        corrin_core::ResponseErr{std::move(v)}));
  };
  const Error v = conv(resp::ValidationError{corrin_core::Error::msg("max_tokens must be at least 1.")});
  EXPECT_EQ(v.to_string(), "request validation error: max_tokens must be at least 1.");
  corrin_core::ChatCompletionResponse partial;
  partial.model = "p";
  const Error m = conv(resp::ModelError{"broke", partial});
  EXPECT_EQ(m.to_string(), "model error: broke");
  ASSERT_NE(std::get<Error::ModelError>(m.value).partial, nullptr);
  EXPECT_EQ(std::get<Error::ModelError>(m.value).partial->model, "p");
  const Error cm = conv(resp::CompletionModelError{"c", {}});
  EXPECT_EQ(std::get<Error::ModelError>(cm.value).partial, nullptr);
  EXPECT_EQ(conv(resp::InternalError{corrin_core::Error::msg("i")}).to_string(), "inference error: i");
}

TEST(CorrinErrorText, UnitKindsAreBareAndOthersQuoted) {
  EXPECT_EQ(CorrinError::of(CorrinError::Kind::SenderPoisoned).to_string(), "SenderPoisoned");
  EXPECT_EQ(CorrinError::of(CorrinError::Kind::EnginePoisoned).to_string(), "EnginePoisoned");
  EXPECT_EQ(CorrinError::of(CorrinError::Kind::ModelReloading, "a").to_string(),
            "ModelReloading(\"a\")");
  EXPECT_EQ(CorrinError::of(CorrinError::Kind::Other, "say \"hi\"\n").to_string(),
            "Other(\"say \\\"hi\\\"\\n\")");
}

TEST(Messages, AddMessageKeepsOrderAndRoleText) {
  auto b = RequestBuilder{}
               .add_message(TextMessageRole::system(), "s")
               .add_message(TextMessageRole::custom("narrator"), "n");
  ASSERT_EQ(b.messages.size(), 2u);
  EXPECT_EQ(std::get<std::string>(b.messages[0].at("role")), "system");
  EXPECT_EQ(std::get<std::string>(b.messages[1].at("role")), "narrator");
  EXPECT_EQ(std::get<std::string>(b.messages[1].at("content")), "n");
}

TEST(BuilderHelpers, EngineConfigPrefixCacheAndSchedulerCount) {
  struct Case {
    std::optional<std::size_t> n;
    std::size_t want_n;
    bool want_off;
  };
  for (const Case& c : {Case{std::nullopt, 16, true}, Case{16, 16, false}, Case{0, 0, false}}) {
    const auto e = build_engine_config(false, std::nullopt, std::nullopt, {}, false, c.n);
    EXPECT_EQ(e.prefix_cache_n, c.want_n);
    EXPECT_EQ(e.no_prefix_cache, c.want_off);
    EXPECT_FALSE(e.engine_step_flag);
  }
  EXPECT_TRUE(default_scheduler_config(32));
  EXPECT_FALSE(default_scheduler_config(0));
}

TEST(IntervalLogger, ReportsOnlyWhenEnabledWithTokensAndNewSequences) {
  auto logger = corrin_test::unwrap(
      corrin_core::engine::IntervalLogger::create(std::chrono::hours(1), std::nullopt));
  logger->add_tokens_processed(500);
  EXPECT_EQ(logger->tick(5.0), std::nullopt);  // off: the count keeps growing
  EXPECT_EQ(logger->counters().tokens_processed->load(), 500u);
  logger->enable();
  EXPECT_EQ(logger->tick(5.0), std::nullopt);  // no new sequences: tokens dropped
  for (int i = 0; i < 4; ++i) logger->add_new_sequence();
  logger->add_prefix_cache_hit();
  logger->set_num_running(2);
  logger->set_num_waiting(1);
  logger->add_tokens_processed(500);
  EXPECT_EQ(logger->tick(5.0),
            "Throughput (T/s) 100.00, Prefix cache hitrate 25.00%, 2 running, 1 waiting");
  logger->reset();
  logger->add_tokens_processed(10);
  EXPECT_EQ(logger->tick(5.0), std::nullopt);
}

}  // namespace
}  // namespace corrin_sdk

namespace corrin_sdk {
namespace {

using corrin_core::McpClientConfig;
using corrin_core::ToolCallbacksWithTools;
using corrin_core::ToolCallbackWithTool;

TEST(McpRegistration, AddsDiscoveredToolsOverridingSameNamesAndSurvivesFailures) {
  auto tool = [](std::string answer) {
    ToolCallbackWithTool t;
    t.callback = [answer](const nlohmann::json&) { return answer; };
    return t;
  };
  ToolCallbacksWithTools map;
  map.emplace("search", tool("builder"));
  map.emplace("keep", tool("keep"));

  McpClientConfig failing;
  failing.servers = {{"a", true}, {"b", true}};
  failing.connect = [](const McpClientConfig&) -> corrin_core::Result<ToolCallbacksWithTools> {
    return tl::unexpected(corrin_core::Error::msg("connection refused"));
  };
  corrin_core::init_external_tool_callbacks(failing, map);
  EXPECT_EQ(map.size(), 2u);

  McpClientConfig ok;
  ok.servers = {{"a", true}, {"b", false}, {"c", true}};
  ok.connect = [&](const McpClientConfig&) -> corrin_core::Result<ToolCallbacksWithTools> {
    ToolCallbacksWithTools found;
    found.emplace("search", tool("mcp"));
    found.emplace("fetch", tool("fetch"));
    return found;
  };
  corrin_core::init_external_tool_callbacks(ok, map);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("search").callback({}), "mcp");
  EXPECT_EQ(map.at("keep").callback({}), "keep");

  corrin_core::init_external_tool_callbacks(std::nullopt, map);  // nothing configured
  EXPECT_EQ(map.size(), 3u);
}

}  // namespace
}  // namespace corrin_sdk
