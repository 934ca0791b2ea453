#include "shell/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "account/settings.h"
#include "net/services.h"
#include "shell/setup.h"
#include "state/states.h"
#include "test_util.h"

namespace zorel_zorel_lib::commands {
namespace {

using webview::Json;
using zorel_test::unwrap;

class Commands : public zorel_test::DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    core_->handler = handle;
    unsetenv("HF_HOME");
    unsetenv("HF_HUB_CACHE");
    auto a = app();
    // No maker's service, whatever this build is configured with.
    a.manage(std::make_shared<net::Services>());
    unwrap(setup::setup(a));
  }

  webview::Result<Json> call(const std::string& name, Json payload = Json::object()) {
    return zorel_test::call_command(app(), name, std::move(payload));
  }
};

TEST(CommandTable, FortyOneCommandsFourteenInline) {
  const auto& t = table();
  EXPECT_EQ(t.size(), 41u);
  std::set<std::string> inline_names, names;
  for (const auto& c : t) {
    names.insert(c.name);
    if (!c.spawned) inline_names.insert(c.name);
  }
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(inline_names, (std::set<std::string>{"cloud_preview", "settings_get", "account_status",
                                                  "brain_disconnect_cloud", "brain_status", "brain_abandon_turn",
                                                  "local_model_cached", "telemetry_summary", "memory_cloud_set",
                                                  "memory_forget_all", "memory_forget", "memory_save", "memory_get",
                                                  "memory_list"}));
}

TEST_F(Commands, NamesMatchExactly) {
  for (const char* name : {"Settings_get", "settings_get ", " settings_get", "settings"})
    EXPECT_EQ(call(name).error(), std::string("Command ") + name + " not found");
  EXPECT_TRUE(call("settings_get"));
}

TEST_F(Commands, ArgumentFailuresCarryTheShellTexts) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;
  } cases[] = {
      {"brain_route", Json::object(),
       "invalid args `message` for command `brain_route`: command brain_route missing required key message"},
      {"memory_cloud_set", Json{{"on", "true"}},
       "invalid args `on` for command `memory_cloud_set`: invalid type: string \"true\", expected a boolean"},
      {"local_ask", Json{{"message", nullptr}},
       "invalid args `message` for command `local_ask`: invalid type: null, expected a string"},
      {"cloud_preview", Json{{"task", "t"}, {"snippets", Json::array({1})}},
       "invalid args `snippets` for command `cloud_preview`: invalid type: integer `1`, expected a string"},
      {"memory_save", Json{{"draft", {{"name", "x"}, {"type", "friend"}, {"body", "b"}}}},
       "invalid args `draft` for command `memory_save`: unknown variant `friend`, expected one of `about-me`, "
       "`preference`, `person`, `project`, `place`"},
      {"chat_record_job", Json{{"session", "s"}, {"original", "o"}, {"job", {{"job_id", "j"}, {"task", "t"}, {"ok", true}}}},
       "invalid args `job` for command `chat_record_job`: missing field `text`"},
      {"update_install", Json::object(), "state not managed for field `pending` on command `update_install`"},
      {"account_sign_in", Json::array(),
       "invalid args `email` for command `account_sign_in`: command account_sign_in missing required key email"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.payload);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Commands, OptionalKeysTakeAbsenceAndNull) {
  EXPECT_EQ(unwrap(call("brain_route", Json{{"message", "hi"}, {"recent", Json::array()}})), Json({{"kind", "answer"}}));
  EXPECT_TRUE(call("brain_route", Json{{"message", "hi"}, {"recent", Json::array()}, {"messageId", nullptr}}));
  EXPECT_EQ(call("brain_cloud_ask", Json{{"message", " "}}).error(), "Type a question first.");
  EXPECT_EQ(call("brain_cloud_ask", Json{{"message", "hi"}, {"delegate", nullptr}}).error(),
            "Sign in to your Zorel account to use the cloud brain.");
}

TEST_F(Commands, SettingsRoundTripThroughTheCommands) {
  EXPECT_EQ(unwrap(call("settings_get")).dump(), "{\"cloudMemory\":false}");
  EXPECT_EQ(unwrap(call("memory_cloud_set", Json{{"on", true}})).dump(), "{\"cloudMemory\":true}");
  EXPECT_EQ(unwrap(call("settings_get")).dump(), "{\"cloudMemory\":true}");
}

TEST_F(Commands, CorruptFilesGiveTheDefaultsAndTheCommandsGoOn) {
  put(root() / "settings.json", "{\"cloudMemory\": tru");
  put(root() / "account.json", "{\"email\": \"a@b.c\", \"access_tok");
  EXPECT_EQ(unwrap(call("settings_get")).dump(), "{\"cloudMemory\":false}");
  EXPECT_EQ(unwrap(call("account_status")).dump(), "{\"email\":null,\"flags\":{},\"computer\":\"none\",\"key\":null}");
  EXPECT_EQ(unwrap(call("brain_status")).dump(), "{\"cloud\":false}");
  EXPECT_EQ(unwrap(call("memory_cloud_set", Json{{"on", true}})).dump(), "{\"cloudMemory\":true}");
}

TEST_F(Commands, SpawnedAndInlineCommandsAnswer) {
  EXPECT_EQ(unwrap(call("chat_get_status"))["status"], "unloaded");
  auto active = unwrap(call("chat_active_session"));
  EXPECT_EQ(active["session"].get<std::string>().size(), 36u);
  EXPECT_EQ(unwrap(call("chat_new_session")).get<std::string>().size(), 36u);
  EXPECT_EQ(call("chat_switch_session", Json{{"session", "bad id\""}}).error(), "not a session id: \"bad id\\\"\"");
  EXPECT_EQ(call("local_ask", Json{{"message", "hello"}}).error(), "Zorel is still getting ready on this device.");
  EXPECT_EQ(unwrap(call("memory_forget_all")), Json(nullptr));
  EXPECT_EQ(unwrap(call("memory_get", Json{{"name", "nope"}})), Json(nullptr));
  EXPECT_EQ(unwrap(call("account_sign_out")).dump(), "{\"email\":null,\"flags\":{},\"computer\":\"none\",\"key\":null}");
}

TEST_F(Commands, SetupSetsTheHubVariablesOnlyWhenUnset) {
  EXPECT_EQ(std::string(getenv("HF_HOME")), (root() / "models").string());
  EXPECT_EQ(std::string(getenv("HF_HUB_CACHE")), (root() / "models" / "hub").string());
  EXPECT_TRUE(std::filesystem::is_directory(root() / "models" / "hub"));
  setenv("HF_HOME", "", 1);
  unsetenv("HF_HUB_CACHE");
  unwrap(setup::setup_filesystem(app()));
  EXPECT_EQ(std::string(getenv("HF_HOME")), "");
  EXPECT_EQ(std::string(getenv("HF_HUB_CACHE")), (root() / "models" / "hub").string());
}

}  // namespace
}  // namespace zorel_zorel_lib::commands
