#include <webview/app.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <webview/plugins.h>
#include <webview/task_pool.h>

#include "test_util.h"

using webview_test::unwrap;

namespace {

// Collects the scripts the core would run in the page.
struct FakeScripts : webview::ScriptRunner {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> scripts;
  void run_script(const std::string& label, std::string script) override {
    std::lock_guard lock(m);
    scripts.emplace_back(label, std::move(script));
  }
  void run_script_all(std::string script) override {
    std::lock_guard lock(m);
    scripts.emplace_back("*", std::move(script));
  }
};

// Waits for one answer to arrive (from any thread).
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  std::optional<webview::Result<webview::Json>> value;
  webview::Responder responder() {
    return webview::Responder([this](webview::Result<webview::Json> r) {
      std::lock_guard lock(m);
      value = std::move(r);
      cv.notify_all();
    });
  }
  webview::Result<webview::Json> wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return value.has_value(); });
    if (!value) return webview::fail("no answer");
    return *value;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<webview::AppCore>();
    core_->info = {"Test", "1.0.0", "com.example.Test"};
    webview::acl::Capability cap;
    cap.windows = {"main"};
    cap.permissions = {"core:default", "haptics:allow-impact-feedback", "log:default", "opener:default"};
    core_->acl = unwrap(webview::acl::resolve({cap}, webview::builtin_manifests(), webview::acl::Platform::Linux));
    for (auto& p : webview::builtin_modules(nullptr)) core_->plugins[p->name()] = std::move(p);
    core_->plugins["haptics"] = webview::make_haptics_plugin();
    core_->plugins["opener"] = webview::make_opener_plugin({true, [this](const std::string& uri) {
                                                               opened_.push_back(uri);
                                                               return webview::Result<void>{};
                                                             }});
    core_->scripts = scripts_;
    core_->runtime_workers = 2;
    core_->handler = [](webview::AppHandle& app, webview::Invocation& inv) {
      if (inv.command == "echo") return inv.responder.resolve(inv.payload), true;
      if (inv.command == "later") {
        app.spawn([r = inv.responder] { r.resolve("from a task"); });
        return true;
      }
      return false;
    };
  }

  webview::Result<webview::Json> call(const std::string& cmd, webview::Json args = webview::Json::object(),
                                      std::string window = "main", bool local = true) {
    Answer answer;
    webview::AppHandle app(core_);
    webview::dispatch(app, webview::Invocation{cmd, std::move(args), std::move(window), local,
                                               local ? "app://localhost/" : "https://elsewhere.example/",
                                               answer.responder()});
    return answer.wait();
  }

  std::shared_ptr<webview::AppCore> core_;
  std::shared_ptr<FakeScripts> scripts_ = std::make_shared<FakeScripts>();
  std::vector<std::string> opened_;
};

TEST_F(Dispatch, RoutesByNameAndRejectsUnknownOnes) {
  EXPECT_EQ(unwrap(call("echo", {{"a", 1}})), webview::Json({{"a", 1}}));
  EXPECT_EQ(unwrap(call("later")), "from a task");
  for (const char* name : {"Echo", "echo ", "", "plugin:", "plugin:nothing"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
  }
  EXPECT_EQ(call("Echo").error(), "Command Echo not found");
}

TEST_F(Dispatch, PluginCommandsPassTheAccessCheckFirst) {
  EXPECT_TRUE(call("plugin:haptics|impact_feedback", {{"style", "light"}}));
  EXPECT_EQ(call("plugin:haptics|vibrate", {{"duration", 5}}).error(), "Command plugin:haptics|vibrate not allowed by ACL");
  EXPECT_EQ(call("plugin:haptics|impact_feedback", {{"style", "light"}}, "other").error(),
            "Command plugin:haptics|impact_feedback not allowed by ACL");
  EXPECT_FALSE(call("plugin:haptics|impact_feedback", {{"style", "sideways"}}));
  EXPECT_FALSE(call("plugin:haptics|impact_feedback", webview::Json::array()));
}

TEST_F(Dispatch, ForeignPagesReachNoApplicationCommand) {
  EXPECT_EQ(call("echo", {}, "main", false).error(), "Command echo not allowed from this page");
  EXPECT_FALSE(call("plugin:event|listen", {{"event", "x"}, {"handler", 1}}, "main", false));
}

TEST_F(Dispatch, OpenerKeepsToItsScope) {
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com/help"}}));
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "mailto:help@example.com"}}));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_FALSE(call("plugin:opener|open_path", {{"path", "/etc"}}));
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/help", "mailto:help@example.com"}));
}

TEST_F(Dispatch, EventsReachTheListenersOfTheirNameOnly) {
  auto id = unwrap(call("plugin:event|listen", {{"event", "tick"}, {"handler", 7}}));
  ASSERT_TRUE(id.is_number_unsigned());
  webview::AppHandle app(core_);
  unwrap(app.emit("tick", {{"text", "ünï ✓"}}));
  unwrap(app.emit("other", nullptr));
  ASSERT_EQ(scripts_->scripts.size(), 1u);
  EXPECT_EQ(scripts_->scripts[0].first, "main");
  EXPECT_EQ(scripts_->scripts[0].second, webview::event_script(7, "tick", id.get<std::uint64_t>(), {{"text", "ünï ✓"}}));
  unwrap(call("plugin:event|unlisten", {{"event", "tick"}, {"eventId", id}}));
  unwrap(app.emit("tick", nullptr));
  EXPECT_EQ(scripts_->scripts.size(), 1u);
}

TEST_F(Dispatch, InvalidUtf8InAPayloadIsReplacedNotThrown) {
  unwrap(call("plugin:event|listen", {{"event", "e"}, {"handler", 1}}));
  webview::AppHandle app(core_);
  unwrap(app.emit("e", std::string("bad \xff byte")));
  ASSERT_EQ(scripts_->scripts.size(), 1u);
  EXPECT_NE(scripts_->scripts[0].second.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

TEST_F(Dispatch, AnEventFunctionGetsEveryEventInEveryWindow) {
  core_->event_function = "__onEvent";
  webview::AppHandle app(core_);
  unwrap(app.emit("chat_reply", {{"id", "1"}, {"reply", "ok"}}));
  ASSERT_EQ(scripts_->scripts.size(), 1u);
  EXPECT_EQ(scripts_->scripts[0].first, "*");
  EXPECT_EQ(scripts_->scripts[0].second,
            "window.__onEvent&&window.__onEvent(\"chat_reply\",{\"id\":\"1\",\"reply\":\"ok\"});");
}

TEST(Responder, AnswersOnceOnly) {
  int calls = 0;
  webview::Responder r([&](webview::Result<webview::Json>) { ++calls; });
  webview::Responder copy = r;
  r.resolve(1);
  copy.reject("late");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(copy.answered());
}

TEST(StateRegistry, OneValuePerType) {
  webview::StateRegistry states;
  EXPECT_EQ(states.try_get<int>(), nullptr);
  EXPECT_TRUE(states.manage(std::make_shared<int>(3)));
  EXPECT_FALSE(states.manage(std::make_shared<int>(4)));
  EXPECT_EQ(*states.try_get<int>(), 3);
}

TEST(TaskPool, BlockOnWaitsAndSurvivesAThrowingTask) {
  webview::TaskPool pool(2);
  int x = 0;
  pool.block_on([&] { x = 1; });
  EXPECT_EQ(x, 1);
  pool.block_on([] { throw std::runtime_error("boom"); });
  pool.block_on([&] { x = 2; });
  EXPECT_EQ(x, 2);
}

}  // namespace
