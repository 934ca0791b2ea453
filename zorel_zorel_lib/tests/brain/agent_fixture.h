// The chat agent's tests: the application set up as at start-up (every
// managed state, the agent with a fresh engine), events caught in order, the
// commands called as the page calls them, and a scripted model that can be
// put into the engine in place of a real one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zorel/inference/engine.h>

#include "brain/events.h"
#include "brain/tamsin_port.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "state/states.h"
#include "test_util.h"

namespace zorel_test {

using zorel::ModelResponse;

inline ModelResponse text_piece(std::string text) { return {ModelResponse::Chunk{{{std::move(text), std::nullopt}}}}; }
inline ModelResponse finish_piece(std::string reason) {
  return {ModelResponse::Chunk{{{std::nullopt, std::move(reason)}}}};
}

// A model answering from scripts: one-shot answers from a queue (an empty
// queue answers {"ops":[]}), streamed answers from a queue of response lists
// (an empty queue streams "Fine."). Records every request.
class ScriptedModel : public zorel::ChatModel {
 public:
  void answer_next(tl::expected<std::string, std::string> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void stream_next(std::vector<ModelResponse> responses) {
    std::lock_guard lock(mu_);
    streams_.push_back(std::move(responses));
  }
  std::vector<zorel::ChatRequest> one_shot_requests() {
    std::lock_guard lock(mu_);
    return one_shots_;
  }
  std::vector<zorel::ChatRequest> streamed_requests() {
    std::lock_guard lock(mu_);
    return streamed_;
  }

  tl::expected<zorel::FinalAnswer, std::string> send_chat_request(const zorel::ChatRequest& r) override {
    std::lock_guard lock(mu_);
    one_shots_.push_back(r);
    tl::expected<std::string, std::string> a = std::string(R"({"ops":[]})");
    if (!answers_.empty()) {
      a = std::move(answers_.front());
      answers_.pop_front();
    }
    if (!a) return tl::unexpected(a.error());
    return zorel::FinalAnswer{{std::optional<std::string>(*a)}};
  }

  tl::expected<std::unique_ptr<zorel::ChatResponseStream>, std::string> stream_chat_request(
      const zorel::ChatRequest& r) override {
    std::lock_guard lock(mu_);
    streamed_.push_back(r);
    std::vector<ModelResponse> script = {text_piece("Fine."), finish_piece("stop")};
    if (!streams_.empty()) {
      script = std::move(streams_.front());
      streams_.pop_front();
    }
    return std::make_unique<Stream>(std::move(script));
  }

 private:
  class Stream : public zorel::ChatResponseStream {
   public:
    explicit Stream(std::vector<ModelResponse> r) : responses_(r.begin(), r.end()) {}
    std::optional<ModelResponse> next() override {
      if (responses_.empty()) return std::nullopt;
      ModelResponse r = std::move(responses_.front());
      responses_.pop_front();
      return r;
    }

   private:
    std::deque<ModelResponse> responses_;
  };

  std::mutex mu_;
  std::deque<tl::expected<std::string, std::string>> answers_;
  std::deque<std::vector<ModelResponse>> streams_;
  std::vector<zorel::ChatRequest> one_shots_;
  std::vector<zorel::ChatRequest> streamed_;
};

class AgentFixture : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    core_->runtime_workers = 8;
    core_->handler = zorel_zorel_lib::commands::handle;
    events_ = EventLog::attach(*core_);
    unsetenv("HF_HOME");
    unsetenv("HF_HUB_CACHE");
    {
      auto a = app();
      unwrap(zorel_zorel_lib::setup::setup(a));
    }
    agent_ = zorel_zorel_lib::brain::agent_of(app());
    ASSERT_TRUE(agent_);
    // Start-up's own tasks (the prompt refresh of the account scope, the
    // flag refresh) end before a test puts its model in place.
    settle();
  }
  void TearDown() override {
    agent_.reset();
    DataFolder::TearDown();
  }

  // Puts a scripted model into the agent's engine as if the standard preset
  // had been loaded with `system_prompt`.
  std::shared_ptr<ScriptedModel> load_scripted(std::optional<std::string> system_prompt = std::nullopt) {
    auto model = std::make_shared<ScriptedModel>();
    zorel::LoadedModel loaded;
    loaded.sampling.temperature = 0.7;
    loaded.config = zorel::GgufModelConfig::qwen25_1_5b();
    loaded.system_prompt = std::move(system_prompt);
    loaded.model = model;
    agent_->engine()->set_loaded(std::move(loaded));
    return model;
  }

  webview::Result<webview::Json> call(const std::string& name, webview::Json payload = webview::Json::object()) {
    return zorel_test::call_command(app(), name, std::move(payload));
  }

  // Waits (at most 60 s) until `n` events of that name have arrived.
  bool await_events(const std::string& name, std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (events_->named(name).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until the application's background tasks have ended (the turn
  // lock is free and no task holds the application).
  void settle() {
    auto lock = app().state<zorel_zorel_lib::TurnLock>();
    for (int i = 0; i < 2000; ++i) {
      if (auto permit = lock->try_acquire(); permit && core_.use_count() == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Names of the events in arrival order.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& [n, p] : events_->events()) out.push_back(n);
    return out;
  }

  std::shared_ptr<EventLog> events_;
  std::shared_ptr<tamsin_agent::Tamsin> agent_;
};

}  // namespace zorel_test
