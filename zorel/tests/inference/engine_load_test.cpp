// Loading the on-device model from a hub stand-in on loopback into a fresh
// hub cache, answering with it, replacing it, and a load that fails; and the
// pieces between the chat engine and the engine SDK.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "inference/model_build.h"
#include "inference/token.h"
#include "sdk_fixture.h"
#include "stand_in_hub.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zorel/inference/engine.h"

namespace zorel {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using zorel_test::LogCapture;
using zorel_test::ScopedEnv;

template <class T>
T unwrap(InferenceResult<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error("unwrap of an error");
  }
  return std::move(*r);
}

// Short, greedy answers.
SamplingConfig short_answers() {
  SamplingConfig s;
  s.temperature = 0.0;
  s.max_tokens = 6;
  return s;
}

struct Reply {
  std::vector<StreamChunk> chunks;
  std::string text;  // the deltas joined
};

Reply read_reply(rt::Receiver<StreamChunk> rx) {
  Reply r;
  while (auto c = rx.recv()) {
    r.text += c->delta;
    r.chunks.push_back(std::move(*c));
  }
  return r;
}

// Every test has its own hub home and cache, and a stand-in hub that serves
// the preset's file.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest()
      : home_("HF_HOME", (dir_.path() / "home").c_str()),
        cache_("HF_HUB_CACHE", (dir_.path() / "cache").c_str()),
        old_cache_("HUGGINGFACE_HUB_CACHE", (dir_.path() / "cache").c_str()),
        endpoint_("HF_ENDPOINT", hub_.endpoint().c_str()),
        offline_("HF_HUB_OFFLINE", nullptr),
        token_("HF_TOKEN", nullptr),
        token2_("HF_HUB_TOKEN", nullptr) {
    hub_.add(preset_.model_id, preset_.files.at(0), corrin_sdk_test::tiny_chat_gguf());
  }

  zorel_test::TempDir dir_;
  hub_test::StandInHub hub_;
  ScopedEnv home_, cache_, old_cache_, endpoint_, offline_, token_, token2_;
  GgufModelConfig preset_ = GgufModelConfig::qwen25_1_5b();
  std::shared_ptr<ChatEngine> engine_ = ChatEngine::with_app_id(std::nullopt);
};

TEST_F(LoadTest, LoadsThePresetFromTheHubAndStreamsAReply) {
  LogCapture logs({"zorel::inference::engine"});
  const auto took = unwrap(engine_->load_gguf_model(preset_, short_answers(), "Be brief."));
  EXPECT_GT(hub_.body_requests.load(), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "cache" /
                         ("models--" + preset_.model_id.substr(0, preset_.model_id.find('/')) +
                          "--Qwen2.5-1.5B-Instruct-GGUF") /
                         "snapshots" / hub_test::StandInHub::kCommit / preset_.files[0]));
  EXPECT_TRUE(logs.has(info, "ChatEngine: loading GGUF model " + preset_.model_id +
                                 " (files: [\"Qwen2.5-1.5B-Instruct-Q4_K_M.gguf\"])"))
      << logs.all_text();
  EXPECT_TRUE(logs.has(info, "ChatEngine: model Qwen 2.5 1.5B loaded in " +
                                 format_duration(took) +
                                 " (sampling: temp=Some(0), max_tokens=Some(6))"))
      << logs.all_text();
  EXPECT_EQ(to_json_text(engine_->info()),
            R"j({"status":"ready","model_name":"Qwen 2.5 1.5B","approx_memory":"~941 MB (GGUF Q4_K_M)","history_length":0})j");

  const Reply reply = read_reply(unwrap(engine_->stream_message("Hi there")));
  ASSERT_GE(reply.chunks.size(), 2u);
  for (std::size_t i = 0; i + 1 < reply.chunks.size(); ++i) {
    EXPECT_FALSE(reply.chunks[i].done) << i;
    EXPECT_EQ(reply.chunks[i].finish_reason, std::nullopt) << i;
  }
  const StreamChunk& last = reply.chunks.back();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.delta, "");
  ASSERT_TRUE(last.finish_reason.has_value());
  EXPECT_TRUE(*last.finish_reason == "length" || *last.finish_reason == "stop")
      << *last.finish_reason;

  const auto history = engine_->history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], ChatMessage::user("Hi there"));
  EXPECT_EQ(history[1].role, ChatRole::Assistant);
  std::string joined = reply.text;
  while (!joined.empty() && std::isspace(static_cast<unsigned char>(joined.back()))) joined.pop_back();
  while (!joined.empty() && std::isspace(static_cast<unsigned char>(joined.front())))
    joined.erase(0, 1);
  EXPECT_EQ(history[1].content, joined);
}

TEST_F(LoadTest, ASecondLoadReplacesTheModelAndEmptiesTheHistory) {
  unwrap(engine_->load_gguf_model(preset_, short_answers(), "first prompt"));
  read_reply(unwrap(engine_->stream_message("Hi")));
  ASSERT_EQ(engine_->history().size(), 2u);

  const int downloads = hub_.body_requests.load();
  LogCapture logs({"zorel::inference::engine"});
  unwrap(engine_->load_gguf_model(preset_, std::nullopt, "second prompt"));
  EXPECT_EQ(hub_.body_requests.load(), downloads);  // taken from the cache
  EXPECT_TRUE(engine_->history().empty());
  EXPECT_EQ(engine_->info().status, EngineStatus::Ready);
  bool defaults_logged = false;
  for (const auto& l : logs.lines())
    defaults_logged = defaults_logged ||
                      l.text.ends_with("(sampling: temp=Some(0.7), max_tokens=Some(512))");
  EXPECT_TRUE(defaults_logged) << logs.all_text();

}

TEST_F(LoadTest, TheNewSystemPromptLeadsEveryRequestAfterAReplacingLoad) {
  unwrap(engine_->load_gguf_model(preset_, short_answers(), "first prompt"));
  // A template that refuses any request not led by the second prompt; the
  // refusal reaches the caller as a failed answer.
  const fs::path tmpl = dir_.path() / "probe.jinja";
  std::ofstream(tmpl) << "{%- if messages[0]['role'] != 'system' -%}"
                         "{{ raise_exception('no system prompt') }}{%- endif -%}"
                         "{%- if messages[0]['content'] != 'second prompt' -%}"
                         "{{ raise_exception('led by ' + messages[0]['content']) }}{%- endif -%}"
                         "{%- for m in messages -%}<|im_start|>{{ m['role'] }}\n"
                         "{{ m['content'] }}<|im_end|>\n{%- endfor -%}<|im_start|>assistant\n";
  GgufModelConfig probed = preset_;
  probed.chat_template = tmpl.string();
  unwrap(engine_->load_gguf_model(probed, short_answers(), "second prompt"));
  EXPECT_TRUE(engine_->history().empty());
  unwrap(engine_->generate({ChatMessage::user("Hi")}, std::nullopt));
  const Reply reply = read_reply(unwrap(engine_->stream_message("Hi")));
  ASSERT_FALSE(reply.chunks.empty());
  EXPECT_FALSE(reply.text.empty());

  // The probe does refuse other prompts.
  engine_->set_system_prompt("first prompt");
  const auto refused = engine_->generate({ChatMessage::user("Hi")}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("led by first prompt"), std::string::npos)
      << refused.error().message();
}

TEST_F(LoadTest, NoReplyBeforeALoad) {
  const auto r = engine_->stream_message("Hi");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<InferenceError::NoModelLoaded>(r.error().kind()));
}

TEST_F(LoadTest, ACorruptModelFileFailsTheBuildAndKeepsTheEarlierModel) {
  unwrap(engine_->load_gguf_model(preset_, short_answers(), std::nullopt));
  read_reply(unwrap(engine_->stream_message("Hi")));
  const std::string before = to_json_text(engine_->info());

  GgufModelConfig broken = preset_;
  broken.model_id = "org/broken-GGUF";
  broken.display_name = "Broken";
  hub_.add(broken.model_id, broken.files.at(0), "GGUF but not really a model file");
  const auto r = engine_->load_gguf_model(broken, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<InferenceError::BuildFailed>(r.error().kind()));
  const std::string text = r.error().message();
  EXPECT_TRUE(text.starts_with("Failed to build model: Failed to build Broken model: ")) << text;
  EXPECT_GT(text.size(), std::string("Failed to build model: Failed to build Broken model: ").size());

  // The earlier model still answers, with its history.
  EXPECT_EQ(to_json_text(engine_->info()), before);
  const Reply reply = read_reply(unwrap(engine_->stream_message("Again")));
  ASSERT_FALSE(reply.chunks.empty());
  EXPECT_TRUE(reply.chunks.back().done);
  EXPECT_EQ(engine_->history().size(), 4u);
}

TEST(DefaultSampling, LongAnswersOnlyForThePublishersQwen3Repositories) {
  const std::string pub = std::string(build_settings::model_publisher());
  struct Case {
    std::string id;
    uint64_t max_tokens;
  };
  for (const Case& c : {Case{GgufModelConfig::qwen25_1_5b().model_id, 512},
                        Case{pub + "/Qwen_Qwen3-0.6B-GGUF", 4096},
                        Case{pub + "/Qwen_Qwen3-1.7B-GGUF", 4096},
                        Case{pub + "/Qwen_Qwen3-4B-GGUF", 4096},
                        Case{pub + "/Qwen_Qwen3-8B-GGUF", 4096},
                        Case{pub + "/Qwen_Qwen3-14B-GGUF", 4096},
                        Case{pub + "/Qwen_Qwen3-32B-GGUF", 4096},
                        Case{pub + "/Qwen_Qwen3-4B-Thinking-2507-GGUF", 4096},
                        Case{pub + "/qwen_qwen3-8b-gguf", 512},
                        Case{"someone-else/Qwen_Qwen3-8B-GGUF", 512},
                        Case{pub + "/Qwen_Qwen3-8B-GGUF-extra", 512},
                        Case{"Qwen_Qwen3-8B-GGUF", 512}}) {
    SCOPED_TRACE(c.id);
    const SamplingConfig s = default_sampling(c.id);
    EXPECT_EQ(s.temperature, 0.7);
    EXPECT_EQ(s.top_p, 0.95);
    EXPECT_EQ(s.max_tokens, c.max_tokens);
    EXPECT_EQ(s.top_k, std::nullopt);
    EXPECT_EQ(s.min_p, std::nullopt);
    EXPECT_EQ(s.frequency_penalty, std::nullopt);
    EXPECT_EQ(s.presence_penalty, std::nullopt);
  }
}

TEST(ModelBuild, TheBuilderTakesThePresetAndTheCachedToken) {
  LogCapture logs({"zorel::inference::token"});
  const auto t = hf_token_source();
  EXPECT_TRUE(std::holds_alternative<corrin_core::pipeline::TokenSource::HubCacheToken>(t.value));
  EXPECT_TRUE(logs.has(debug,
                       "No build-time HF_TOKEN found; falling back to cached token "
                       "(~/.cache/huggingface/token)."));

  GgufModelConfig c = GgufModelConfig::qwen25_1_5b();
  auto plain = model_builder(c);
  EXPECT_EQ(plain.model_id, c.model_id);
  EXPECT_EQ(plain.files, c.files);
  EXPECT_EQ(plain.tok_model_id, std::nullopt);
  EXPECT_EQ(plain.chat_template, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<corrin_core::pipeline::TokenSource::HubCacheToken>(
      plain.token_source.value));
  c.tok_model_id = "org/base";
  c.chat_template = "{{ messages }}";
  auto both = model_builder(c);
  EXPECT_EQ(both.tok_model_id, "org/base");
  EXPECT_EQ(both.chat_template, "{{ messages }}");

  EXPECT_EQ(files_list_text({"a.gguf", "b.gguf"}), R"(["a.gguf", "b.gguf"])");
  EXPECT_EQ(files_list_text({}), "[]");
}

TEST(ModelBuild, TheSdkRequestCarriesTheMessagesAndTheSamplingTable) {
  SamplingConfig s;
  s.temperature = 0.7;
  s.top_p = 0.95;
  s.max_tokens = 512;
  const ChatRequest r = build_request(
      std::string("sys"), {ChatMessage::user("u"), ChatMessage::assistant("a")}, s);
  const corrin_sdk::RequestBuilder b = to_request_builder(r);
  ASSERT_EQ(b.messages.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"system", "sys"}, {"user", "u"}, {"assistant", "a"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<std::string>(b.messages[i].at("role")), expected[i].first);
    EXPECT_EQ(std::get<std::string>(b.messages[i].at("content")), expected[i].second);
  }
  const corrin_core::SamplingParams& p = b.sampling_params;
  EXPECT_EQ(p.temperature, 0.7);
  EXPECT_EQ(p.top_p, 0.95);
  EXPECT_EQ(p.top_k, 1u);
  EXPECT_EQ(p.max_len, 512u);
  EXPECT_EQ(p.min_p, std::nullopt);
  EXPECT_EQ(p.frequency_penalty, std::nullopt);
  EXPECT_EQ(p.presence_penalty, std::nullopt);
  EXPECT_EQ(p.repetition_penalty, std::nullopt);
  EXPECT_EQ(p.n_choices, 1u);
  EXPECT_FALSE(p.stop_toks.has_value());
  EXPECT_FALSE(p.logits_bias.has_value());
  EXPECT_TRUE(b.tools.empty());
  EXPECT_FALSE(b.enable_thinking.has_value());
}

TEST(ModelBuild, EngineResponsesBecomeTheKindsTheReplyTellsApart) {
  namespace resp = corrin_core::response;
  corrin_core::ChatCompletionChunkResponse chunk;
  chunk.choices.resize(2);
  chunk.choices[0].delta.content = "Hi";
  chunk.choices[0].finish_reason = "stop";
  const ModelResponse c = to_model_response(corrin_core::Response{resp::Chunk{chunk}});
  const auto* got = std::get_if<ModelResponse::Chunk>(&c.value);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->choices.size(), 2u);
  EXPECT_EQ(got->choices[0].content, "Hi");
  EXPECT_EQ(got->choices[0].finish_reason, "stop");
  EXPECT_EQ(got->choices[1].content, std::nullopt);

  const ModelResponse m =
      to_model_response(corrin_core::Response{resp::ModelError{"nan", corrin_core::ChatCompletionResponse{}}});
  ASSERT_TRUE(std::holds_alternative<ModelResponse::ModelError>(m.value));
  EXPECT_EQ(std::get<ModelResponse::ModelError>(m.value).message, "nan");
  EXPECT_TRUE(std::holds_alternative<ModelResponse::Done>(
      to_model_response(corrin_core::Response{resp::Done{}}).value));
  EXPECT_TRUE(std::holds_alternative<ModelResponse::Other>(
      to_model_response(corrin_core::Response{resp::Embeddings{}}).value));
}

}  // namespace
}  // namespace zorel
