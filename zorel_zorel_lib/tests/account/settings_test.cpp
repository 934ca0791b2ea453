#include "account/settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace zorel_zorel_lib::settings {
namespace {

using zorel_test::unwrap;

class JsonFiles : public zorel_test::DataFolder {};

TEST_F(JsonFiles, LoadGivesNothingForAnythingButOneValidDocument) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool loads;
  } cases[] = {
      {"missing", nullptr, false},
      {"empty", "", false},
      {"white space", "  \n\t", false},
      {"trailing text", "{\"a\": 1} x", false},
      {"two values", "{} {}", false},
      {"truncated", "{\"email\": \"a@b", false},
      {"invalid utf-8", "{\"a\": \"\xff\"}", false},
      {"duplicate key", "{\"a\": 1, \"a\": 2}", false},
      {"surrounding space", " \n{\"a\": 1}\n ", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root() / "doc.json");
    if (c.text) put(root() / "doc.json", c.text);
    EXPECT_EQ(load(app(), "doc.json").has_value(), c.loads) << c.name;
  }
}

TEST_F(JsonFiles, SaveWritesThePrettyLayoutOwnerOnlyAndLeavesNoTemporary) {
  OrderedJson record = OrderedJson::object();
  record["email"] = "a@b.c";
  record["access_token"] = "t";
  record["nested"] = OrderedJson::object();
  record["none"] = nullptr;
  put(root() / "account.json", "old");
  chmod((root() / "account.json").c_str(), 0644);
  unwrap(save(app(), "account.json", record));
  EXPECT_EQ(get(root() / "account.json"),
            "{\n  \"email\": \"a@b.c\",\n  \"access_token\": \"t\",\n  \"nested\": {},\n  \"none\": null\n}");
  struct stat st {};
  ASSERT_EQ(stat((root() / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(root() / "account.tmp"));
}

TEST_F(JsonFiles, ALeftoverTemporaryIsConsumedAndTheTargetUntouchedUntilThen) {
  unwrap(save(app(), "settings.json", encode_settings({true})));
  put(root() / "settings.tmp", "half a docu");
  EXPECT_TRUE(load(app(), "settings.json").has_value());
  unwrap(save(app(), "settings.json", encode_settings({false})));
  EXPECT_FALSE(std::filesystem::exists(root() / "settings.tmp"));
  EXPECT_EQ(get(root() / "settings.json"), "{\n  \"cloudMemory\": false\n}");
}

TEST_F(JsonFiles, TemporaryNameReplacesTheLastExtension) {
  std::filesystem::create_directories(root());
  unwrap(write(root() / "noext", OrderedJson::object()));
  unwrap(write(root() / "a.b.json", OrderedJson::object()));
  EXPECT_EQ(get(root() / "noext"), "{}");
  EXPECT_EQ(get(root() / "a.b.json"), "{}");
}

TEST_F(JsonFiles, AFolderThatRefusesFilesGivesTheSystemTextAndKeepsTheTarget) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  unwrap(save(app(), "account.json", OrderedJson{{"email", "x"}}));
  chmod(root().c_str(), 0500);
  auto r = save(app(), "account.json", OrderedJson{{"email", "y"}});
  chmod(root().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied");
  EXPECT_NE(get(root() / "account.json").find("\"x\""), std::string::npos);
}

TEST_F(JsonFiles, RemoveIgnoresMissingFiles) {
  remove(app(), "nothing.json");
  unwrap(save(app(), "cloud_brain.json", OrderedJson::object()));
  remove(app(), "cloud_brain.json");
  EXPECT_FALSE(std::filesystem::exists(root() / "cloud_brain.json"));
}

// A writer killed at any moment leaves the old or the new document: never a
// mix, never an empty or missing file.
TEST_F(JsonFiles, AWriterKilledAtRandomPointsLosesNothing) {
  std::filesystem::create_directories(root());
  auto target = root() / "settings.json";
  auto doc = [](int version) {
    OrderedJson j = OrderedJson::object();
    j["version"] = version;
    // Large enough that a torn write would show.
    j["payload"] = std::string(16384 + version % 97, static_cast<char>('a' + version % 26));
    return j;
  };
  unwrap(write(target, doc(0)));
  std::mt19937 rng(12345);
  int next = 1;
  int last_seen = 0;
  int kills = 0;
  // At most 200 kills: plenty of random points, and a slow disk (where few
  // writes get through between kills) cannot stretch the run to 1000 forks.
  while (next <= 1000 && kills < 200) {
    int first = next;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int v = first; v <= 1000; ++v)
        if (!write(target, doc(v))) _exit(2);
      _exit(0);
    }
    // Up to 20 ms: each child gets through some writes even when a busy disk
    // makes every flush slow, so the run stays far from its time limit.
    std::uniform_int_distribution<int> delay(0, 20000);
    usleep(static_cast<useconds_t>(delay(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ++kills;

    auto text = read_text(target);
    ASSERT_TRUE(text.has_value()) << "the target vanished after kill " << kills;
    auto parsed = parse_document(*text);
    ASSERT_TRUE(parsed.has_value()) << "a torn document after kill " << kills;
    int version = (*parsed)["version"].get<int>();
    EXPECT_EQ(pretty(doc(version)), *text) << "a mixed document after kill " << kills;
    EXPECT_GE(version, last_seen);
    last_seen = version;
    // The next child goes on after the last complete write; at least one
    // step so the loop always ends.
    next = std::max(next + 1, version + 1);
  }
  EXPECT_GT(kills, 1);
}

TEST_F(JsonFiles, SettingsReadStrictlyAsToValuesAndLenientlyAsToKeys) {
  struct Case {
    const char* text;
    bool cloud_memory;
  } cases[] = {
      {"{\"cloudMemory\": true}", true},
      {"{\"cloudMemory\": false}", false},
      {"{\"cloudMemory\": \"yes\"}", false},
      {"{\"cloudMemory\": 1}", false},
      {"{\"cloudMemory\": true, \"cloudMemory\": true}", false},
      {"{\"other\": true}", false},
      {"{\"cloudMemory\": true, \"other\": 3}", true},
      {"[true]", false},
      {"{\"cloudMemory\": tr", false},
  };
  for (const auto& c : cases) {
    put(root() / "settings.json", c.text);
    EXPECT_EQ(current(app()).cloud_memory, c.cloud_memory) << c.text;
  }
}

TEST_F(JsonFiles, SettingsSaveWritesOnlyTheSwitch) {
  put(root() / "settings.json", "{\"other\": 1}");
  unwrap(save_settings(app(), {true}));
  EXPECT_EQ(get(root() / "settings.json"), "{\n  \"cloudMemory\": true\n}");
  EXPECT_EQ(settings_view(current(app())).dump(), "{\"cloudMemory\":true}");
}

}  // namespace
}  // namespace zorel_zorel_lib::settings
