// The agent bound to an application: the sink's event and the three chat
// commands over the managed agent state, with and without an agent.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tamsin_agent/tamsin.h>
#include <tamsin_agent_shell/commands.h>
#include <tamsin_agent_shell/sink.h>
#include <webview/app.h>

namespace tamsin_agent_shell {
namespace {

// Keeps the scripts the application runs in every window (events arrive as
// such scripts).
class Scripts : public webview::ScriptRunner {
 public:
  void run_script(const std::string&, std::string) override {}
  void run_script_all(std::string script) override {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(script));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> all_;
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<webview::AppCore>();
    core_->scripts = scripts_;
    core_->event_function = "__ev";
  }
  webview::AppHandle app() const { return webview::AppHandle(core_); }

  std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();
  std::shared_ptr<webview::AppCore> core_;
};

TEST_F(Shell, WithoutAnAgentTheCommandsGiveTheEmptyState) {
  EXPECT_EQ(agent_of(app()), nullptr);
  EXPECT_EQ(chat_get_status(app()).dump(),
            R"({"status":"unloaded","model_name":null,"approx_memory":null,"history_length":0})");
  EXPECT_EQ(chat_get_history(app()), webview::Json::array());
  EXPECT_EQ(chat_clear_history(app()), 0);
}

TEST_F(Shell, TheManagedAgentAnswersTheCommandsAndItsSinkEmits) {
  auto agent = tamsin_agent::Tamsin::with_sink(std::make_unique<ShellSink>(app()));
  app().manage(std::make_shared<TamsinState>(TamsinState{agent}));
  EXPECT_EQ(agent_of(app()), agent);
  EXPECT_EQ(chat_get_status(app()).dump(),
            R"({"status":"unloaded","model_name":null,"approx_memory":null,"history_length":0})");
  EXPECT_EQ(chat_clear_history(app()), 0);
  agent->unload();
  auto scripts = scripts_->all();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"("chat_status_changed",{"status":"unloaded","model_name":null,"error":null})"),
            std::string::npos)
      << scripts[0];
}

TEST_F(Shell, ASinkOutlivingItsApplicationDoesNothing) {
  auto agent = tamsin_agent::Tamsin::with_sink(std::make_unique<ShellSink>(app()));
  core_.reset();
  agent->unload();
  EXPECT_TRUE(scripts_->all().empty());
}

}  // namespace
}  // namespace tamsin_agent_shell
