// Getting the on-device model onto the machine: a tiny Qwen2 model served by
// a loopback model hub is downloaded into the hub cache and loaded through
// the chat engine's real load, then answers a typed question end to end; the
// watchdog restarts stalled downloads (on a clock the test moves while the
// hub holds a download), gives up after the fifth stall, and leaves a failed
// load alone. Also the cache checks behind "local_model_cached".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "brain/agent_fixture.h"
#include "brain/device.h"
#include "brain/hub_stand_in.h"
#include "brain/sessions.h"
#include "brain/text.h"
#include "sdk_fixture.h"
#include "stand_in.h"

namespace zorel_zorel_lib::brain {
namespace {

namespace fs = std::filesystem;
using webview::Json;
using zorel_test::HubStandIn;
using zorel_test::unwrap;
using Script = HubStandIn::Script;

// Sets a variable for the life of the object (unsets it for nullptr) and
// restores the earlier value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ModelLoad : public zorel_test::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    hub_.add(preset_.model_id, preset_.files.at(0), corrin_sdk_test::tiny_chat_gguf());
  }
  void TearDown() override {
    // A download the watchdog gave up on may still be running on its own
    // thread: it ends once the hub lets go of it.
    hub_.end_stalls();
    idle();
    AgentFixture::TearDown();
  }

  void idle() {
    for (int i = 0; i < 6000 && (agent_.use_count() > 3 || agent_->engine().use_count() > 1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  fs::path cache() const { return root() / "models" / "hub"; }

  // The preset's cache folder and size, measured on a clock that jumps a
  // second at every reading while the hub holds a download that the watchdog
  // has not yet reported (a download it gave up on may still be held until
  // the next attempt reaches the hub).
  device::LoadPlan plan() {
    device::LoadPlan p;
    p.preset = preset_;
    p.expected = corrin_sdk_test::tiny_chat_gguf().size();
    p.cache_dir = device::model_cache_dir(preset_.model_id);
    p.timing.tick = std::chrono::milliseconds(10);
    p.timing.pause = std::chrono::milliseconds(10);
    p.timing.now = [this] {
      if (hub_.stalled() && static_cast<std::size_t>(hub_.stalls()) > reconnects().size()) skew_ += 1000;
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(skew_.load());
    };
    return p;
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events_->named("chat_status_changed")) out.push_back(e["status"]);
    return out;
  }
  std::vector<Json> reconnects() {
    std::vector<Json> out;
    for (const auto& e : events_->named("model_progress"))
      if (e["reconnecting"] == true) out.push_back(e);
    return out;
  }

  zorel::GgufModelConfig preset_ = zorel::GgufModelConfig::qwen25_1_5b();
  HubStandIn hub_;
  ScopedEnv endpoint_{"HF_ENDPOINT", hub_.endpoint().c_str()};
  ScopedEnv offline_{"HF_HUB_OFFLINE", nullptr};
  ScopedEnv token_{"HF_TOKEN", nullptr};
  ScopedEnv token2_{"HF_HUB_TOKEN", nullptr};
  std::atomic<std::int64_t> skew_{0};
};

TEST_F(ModelLoad, ATypedQuestionIsAnsweredByTheDownloadedModel) {
  EXPECT_FALSE(device::local_model_cached());
  EXPECT_TRUE(unwrap(call("local_load")).is_null());
  ASSERT_TRUE(await_events("chat_status_changed", 2));
  ASSERT_EQ(statuses(), (std::vector<std::string>{"loading", "ready"})) << events_->named("chat_status_changed")[1];
  EXPECT_EQ(events_->named("chat_status_changed")[0].dump(),
            R"({"status":"loading","model_name":"Qwen 2.5 1.5B","error":null})");
  EXPECT_TRUE(fs::exists(cache() / ("models--" + preset_.model_id.substr(0, preset_.model_id.find('/')) +
                                    "--Qwen2.5-1.5B-Instruct-GGUF")));
  EXPECT_EQ(unwrap(call("chat_get_status"))["status"], "ready");
  // Asking again while the model is in place changes nothing.
  EXPECT_TRUE(unwrap(call("local_load")).is_null());

  EXPECT_TRUE(unwrap(call("local_ask", {{"message", "Hello, who won?"}})).is_null());
  ASSERT_TRUE(await_events("chat_reply", 1));
  Json reply = events_->named("chat_reply")[0];
  ASSERT_TRUE(reply["error"].is_null()) << reply;
  EXPECT_TRUE(std::regex_match(reply["duration"].get<std::string>(), std::regex(R"(\d+\.\ds)")));
  std::string deltas;
  for (const auto& d : events_->named("chat_text_delta")) {
    EXPECT_EQ(d["id"], reply["id"]);
    deltas += d["delta"].get<std::string>();
  }
  EXPECT_FALSE(deltas.empty());
  EXPECT_EQ(reply["reply"], std::string(text::trim(deltas)));
  settle();
  auto stored = app().state<Conversations>()->context(10).second;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "Hello, who won?");
  EXPECT_EQ(stored[1].content, reply["reply"]);
  EXPECT_NE(get(root() / "telemetry.jsonl").find(R"({"brain":"device")"), std::string::npos);
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(ModelLoad, AStalledDownloadIsRestartedUntilItCompletes) {
  zorel_test::LogCatcher logs({"zorel_zorel_lib::brain::device"});
  const std::size_t size = corrin_sdk_test::tiny_chat_gguf().size();
  hub_.script({{Script::Kind::Stall, 0}, {Script::Kind::Stall, 0}});
  device::load_with_retries(app(), agent_, plan());

  EXPECT_EQ(statuses(), (std::vector<std::string>{"loading", "loading", "loading", "ready"}));
  ASSERT_EQ(reconnects().size(), 2u);
  // What the folder holds when no byte of the model came: the revision's
  // commit in refs/main.
  const std::size_t refs = std::string(HubStandIn::kCommit).size();
  for (const auto& r : reconnects())
    EXPECT_EQ(r.dump(), Json({{"downloaded", refs}, {"total", size}, {"reconnecting", true}}).dump());
  EXPECT_EQ(hub_.downloads(), 3);
  EXPECT_TRUE(agent_->ready());
  for (int attempt : {1, 2})
    EXPECT_NE(logs.text().find("warning zorel_zorel_lib::brain::device model download stalled at " +
                               std::to_string(refs) + " bytes; restarting (attempt " + std::to_string(attempt) + ")"),
              std::string::npos)
        << logs.text();
  EXPECT_EQ(logs.text().find("attempt 3"), std::string::npos);
  for (const auto& p : events_->named("model_progress")) {
    EXPECT_EQ(p["total"], size);
    EXPECT_LE(p["downloaded"], p["total"]);
  }
}

TEST_F(ModelLoad, FiveStallsInARowEndWithTheModelUnloaded) {
  zorel_test::LogCatcher logs({"zorel_zorel_lib::brain::device"});
  hub_.script(std::vector<Script>(6, Script{Script::Kind::Stall, 0}));
  device::load_with_retries(app(), agent_, plan());

  EXPECT_EQ(statuses(), (std::vector<std::string>{"loading", "loading", "loading", "loading", "loading", "unloaded"}));
  EXPECT_EQ(reconnects().size(), 5u);
  EXPECT_EQ(hub_.downloads(), 5);
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_NE(logs.text().find("bytes; restarting (attempt " + std::to_string(attempt) + ")"),
              std::string::npos);
  EXPECT_NE(logs.text().find("error zorel_zorel_lib::brain::device model download kept stalling; giving up"),
            std::string::npos);
  EXPECT_FALSE(agent_->ready());
  // The last event of the load is the unload: nothing after it.
  EXPECT_EQ(event_names().back(), "chat_status_changed");
}

TEST_F(ModelLoad, ADroppedConnectionFailsTheLoadWithoutAnotherAttempt) {
  hub_.script({{Script::Kind::Drop, corrin_sdk_test::tiny_chat_gguf().size() / 2}});
  device::load_with_retries(app(), agent_, plan());
  auto changes = events_->named("chat_status_changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].dump(), R"({"status":"loading","model_name":"Qwen 2.5 1.5B","error":null})");
  EXPECT_EQ(changes[1]["status"], "error");
  EXPECT_EQ(changes[1]["model_name"], "Qwen 2.5 1.5B");
  EXPECT_EQ(changes[1]["error"].get<std::string>().rfind("Failed to build model: ", 0), 0u) << changes[1];
  EXPECT_TRUE(reconnects().empty());
  EXPECT_EQ(hub_.downloads(), 1);
}

// A download stalled part-way leaves its partial file in the cache, and the
// next attempt goes on from there (the cache repair must not take the
// unfinished file for a finished blob).
TEST_F(ModelLoad, AStalledDownloadResumesFromItsPartialFile) {
  const std::size_t size = corrin_sdk_test::tiny_chat_gguf().size();
  hub_.script({{Script::Kind::Stall, size / 3}});
  device::load_with_retries(app(), agent_, plan());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"loading", "loading", "ready"}));
  auto ranges = hub_.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1].rfind("bytes=", 0), 0u) << ranges[1];
  ASSERT_EQ(reconnects().size(), 1u);
  EXPECT_GT(reconnects()[0]["downloaded"], 0);
}

// ---- sizes and the cache check.

TEST(ModelSizes, KnownRepositoriesByTheirWholeId) {
  const std::string id = zorel::GgufModelConfig::qwen25_1_5b().model_id;
  const std::string publisher = id.substr(0, id.find('/'));
  EXPECT_EQ(device::expected_size(id), 986048768u);
  EXPECT_EQ(device::expected_size(publisher + "/Qwen_Qwen3-32B-GGUF"), 19762149696u);
  EXPECT_EQ(device::expected_size(publisher + "/qwen2.5-1.5b-instruct-gguf"), 0u);
  EXPECT_EQ(device::expected_size("someone/Qwen2.5-1.5B-Instruct-GGUF"), 0u);
  EXPECT_EQ(device::expected_size(publisher + "/deepseek-coder-6.7B-instruct-GGUF"), 0u);
  EXPECT_EQ(device::expected_size("TheBloke/deepseek-coder-6.7B-instruct-GGUF"), 4083015904u);
  EXPECT_EQ(device::load_sampling().max_tokens, 512u);
}

class ModelCache : public zorel_test::DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    env_.emplace("HF_HUB_CACHE", (base_ / "hub").c_str());
    const std::string id = zorel::GgufModelConfig::qwen25_1_5b().model_id;
    dir_ = *device::model_cache_dir(id);
  }
  // A sparse file of `size` bytes.
  static void sized(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  std::optional<ScopedEnv> env_;
  fs::path dir_;
};

TEST_F(ModelCache, TheFolderNameFollowsTheRepositoryId) {
  EXPECT_EQ(device::model_cache_dir("acct/Repo-GGUF"), base_ / "hub" / "models--acct--Repo-GGUF");
  ScopedEnv unset("HF_HUB_CACHE", nullptr);
  EXPECT_EQ(device::model_cache_dir("acct/Repo-GGUF"), std::nullopt);
  EXPECT_FALSE(device::local_model_cached());
}

TEST_F(ModelCache, SizesCountRegularFilesOnly) {
  EXPECT_EQ(device::dir_size(dir_), 0u);
  sized(dir_ / "blobs" / "a", 100);
  sized(dir_ / "deeper" / "still" / "b", 23);
  fs::create_directories(dir_ / "snapshots" / "c");
  fs::create_symlink("../../blobs/a", dir_ / "snapshots" / "c" / "link");
  fs::create_directory_symlink(dir_ / "blobs", dir_ / "loop");
  EXPECT_EQ(device::dir_size(dir_), 123u);
}

TEST_F(ModelCache, TheModelIsCachedOnlyWhenCompleteWithoutUnfinishedFiles) {
  EXPECT_FALSE(device::local_model_cached());
  sized(dir_ / "blobs" / "model", 986048767);
  EXPECT_FALSE(device::local_model_cached());
  sized(dir_ / "blobs" / "model", 986048768);
  EXPECT_TRUE(device::local_model_cached());
  sized(dir_ / "refs" / "main", 40);
  EXPECT_TRUE(device::local_model_cached());
  sized(dir_ / "blobs" / "other.part", 1);
  EXPECT_FALSE(device::local_model_cached());
  fs::remove(dir_ / "blobs" / "other.part");
  EXPECT_TRUE(device::local_model_cached());
}

}  // namespace
}  // namespace zorel_zorel_lib::brain
