#include "account/account.h"

#include <gtest/gtest.h>

#include "account/settings.h"
#include "account/sign_in.h"
#include "state/states.h"
#include "test_util.h"

namespace zorel_zorel_lib::account {
namespace {

using zorel_test::unwrap;

class Scope : public zorel_test::DataFolder {
 protected:
  void sign_in(const std::string& email) {
    unwrap(settings::save(app(), "account.json", encode_account({email, "token"})));
  }
  void manage_stores() {
    app().manage(std::make_shared<Conversations>(root() / "sessions"));
    app().manage(std::make_shared<MemoryStore>(root() / "memory", 50));
    app().manage(std::make_shared<CloudState>());
  }
};

TEST(ScopeKey, TrimsAndLowerCasesBeforeHashing) {
  EXPECT_EQ(scope_key("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(scope_key(" ABC\t"), "ba7816bf8f01cfea");
  EXPECT_EQ(scope_key("\xe2\x80\x83" "Abc\xc2\xa0"), "ba7816bf8f01cfea");  // em space, no-break space
  EXPECT_NE(scope_key("abd"), scope_key("abc"));
}

TEST_F(Scope, SignedOutTheScopeIsTheDataRoot) {
  EXPECT_EQ(scope_dir(app()), root());
  sign_in(" ABC\t");
  EXPECT_EQ(scope_dir(app()), root() / "accounts" / "ba7816bf8f01cfea");
}

TEST_F(Scope, ACorruptOrTruncatedAccountFileMeansSignedOut) {
  for (const char* text : {"", "{\"email\": \"a@b.c\"", "{\"email\": 3, \"access_token\": \"t\"}",
                           "{\"email\": \"a@b.c\"}", "null", "{\"email\":\"a\",\"access_token\":\"t\"}}"}) {
    put(root() / "account.json", text);
    EXPECT_FALSE(signed_in(app()).has_value()) << text;
    EXPECT_EQ(scope_dir(app()), root()) << text;
    auto view = account_status(app()).to_json();
    EXPECT_TRUE(view["email"].is_null()) << text;
    EXPECT_TRUE(view["key"].is_null()) << text;
  }
}

TEST_F(Scope, TheAccountViewNeverShowsTheTokenAndSortsTheFlags) {
  sign_in("Me@Example.com");
  put(scope_dir(app()) / "flags.json", "{\"flags\": {\"zeta\": true, \"alpha\": false}, \"computer\": \"ready\"}");
  auto view = account_status(app()).to_json();
  EXPECT_EQ(view.dump(),
            "{\"email\":\"Me@Example.com\",\"flags\":{\"alpha\":false,\"zeta\":true},\"computer\":\"ready\",\"key\":\"" +
                scope_key("me@example.com") + "\"}");
  put(scope_dir(app()) / "flags.json", "{\"flags\": {\"zeta\": 1}}");
  EXPECT_EQ(account_status(app()).to_json()["flags"].dump(), "{}");
}

TEST_F(Scope, MigrationMovesLegacyDataIntoTheFirstAccountOnly) {
  put(root() / "sessions" / "a.json", "{}");
  put(root() / "memory" / "x.md", "note");
  put(root() / "settings.json", "{\"cloudMemory\": true}");
  std::filesystem::create_directories(root() / "empty");
  migrate_legacy(root(), "first@example.com");
  auto first = scope_path(root(), std::string("first@example.com"));
  EXPECT_TRUE(std::filesystem::exists(first / "sessions" / "a.json"));
  EXPECT_TRUE(std::filesystem::exists(first / "memory" / "x.md"));
  EXPECT_TRUE(std::filesystem::exists(first / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(root() / "settings.json"));
  EXPECT_EQ(get(root() / ".accounts_migrated"), "1");

  put(root() / "settings.json", "{}");
  migrate_legacy(root(), "second@example.com");
  EXPECT_TRUE(std::filesystem::exists(root() / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(scope_path(root(), std::string("second@example.com"))));
}

TEST_F(Scope, AnEmptyLegacyFolderStaysAndAStrayAccountsEntryStopsTheMove) {
  std::filesystem::create_directories(root() / "sessions");
  put(root() / "settings.json", "{}");
  migrate_legacy(root(), "a@b.c");
  EXPECT_TRUE(std::filesystem::exists(root() / "sessions"));
  EXPECT_FALSE(std::filesystem::exists(root() / "settings.json"));

  std::filesystem::remove(root() / ".accounts_migrated");
  put(root() / "settings.json", "{}");
  migrate_legacy(root(), "other@b.c");
  EXPECT_TRUE(std::filesystem::exists(root() / "settings.json"));  // accounts/ is not empty any more
  EXPECT_TRUE(std::filesystem::exists(root() / ".accounts_migrated"));
}

TEST_F(Scope, AMarkerOfAnyKindMeansDone) {
  std::filesystem::create_directories(root() / ".accounts_migrated");
  put(root() / "settings.json", "{}");
  migrate_legacy(root(), "a@b.c");
  EXPECT_TRUE(std::filesystem::exists(root() / "settings.json"));
}

TEST_F(Scope, ApplyScopeAndExpireRepointTheStores) {
  manage_stores();
  sign_in("a@b.c");
  unwrap(settings::save(app(), "cloud_brain.json", settings::OrderedJson{{"key", "k"}}));
  apply_scope(app());
  auto scope = scope_path(root(), std::string("a@b.c"));
  EXPECT_EQ(app().state<Conversations>()->folder(), scope / "sessions");
  EXPECT_EQ(app().state<MemoryStore>()->folder(), scope / "memory");
  expire(app());
  EXPECT_FALSE(std::filesystem::exists(root() / "account.json"));
  EXPECT_FALSE(std::filesystem::exists(root() / "cloud_brain.json"));
  EXPECT_EQ(app().state<Conversations>()->folder(), root() / "sessions");
  EXPECT_EQ(app().state<MemoryStore>()->folder(), root() / "memory");
}

TEST(Uuid, Version7Form) {
  std::string id = uuid_v7();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(uuid_v7(), id);
}

}  // namespace
}  // namespace zorel_zorel_lib::account
