#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "account/account.h"
#include "brain/agent_fixture.h"
#include "brain/memory.h"
#include "service_fixture.h"

namespace zorel_zorel_lib::account {
namespace {

namespace fs = std::filesystem;
using zorel_test::unwrap;

constexpr const char* kSignIn = "/api/auth/sign-in";
constexpr const char* kSignOut = "/api/auth/sign-out";
constexpr const char* kAccount = "/api/auth/account";
constexpr const char* kFlags = "/v1/client/flags";
constexpr const char* kSignedOutView = "{\"email\":null,\"flags\":{},\"computer\":\"none\",\"key\":null}";

std::string error_of(const webview::Result<AccountView>& r) { return r ? "<signed in>" : r.error(); }

TEST(ParseSignIn, TheStatusFieldDecidesThenTheHttpClassThenTheMessage) {
  using K = SignInOutcome::Kind;
  struct Case {
    bool client_error;
    const char* reply;
    K kind;
    const char* text;
  } cases[] = {
      {false, R"({"status":"ready","accessToken":"  t0k \n"})", K::Ready, "t0k"},
      {true, R"({"status":"ready","accessToken":"t"})", K::Ready, "t"},  // a 4xx does not undo "ready"
      {false, R"({"status":"ready","accessToken":" \t"})", K::Rejected, "Sign-in failed. Try again."},
      {false, R"({"status":"ready","accessToken":7})", K::Rejected, "Sign-in failed. Try again."},
      {true, R"({"status":"notFound"})", K::NoAccount, ""},
      {false, R"({"status":"incomplete","message":"x"})", K::Incomplete, ""},
      {true, R"({"status":"denied","message":"Nope."})", K::Rejected, "That email and password don't match."},
      {false, R"({"status":"denied","message":"Down for maintenance."})", K::Rejected, "Down for maintenance."},
      {false, R"({"message":""})", K::Rejected, ""},
      {false, R"({"message":3})", K::Rejected, "Sign-in failed. Try again."},
      {false, R"({"status":["ready"]})", K::Rejected, "Sign-in failed. Try again."},
      {false, R"([1,2])", K::Rejected, "Sign-in failed. Try again."},
      {true, R"("text")", K::Rejected, "That email and password don't match."},
  };
  for (const auto& c : cases) {
    auto out = parse_sign_in(c.client_error, nlohmann::json::parse(c.reply));
    EXPECT_EQ(out.kind, c.kind) << c.reply;
    EXPECT_EQ(out.text, c.text) << c.reply;
  }
}

class SignIn : public zorel_test::ServiceFixture {};

TEST_F(SignIn, FailuresGiveTheirSentenceAndStoreNothing) {
  struct Case {
    int status;
    std::string body;
    std::string email;
    std::string expected;
  } cases[] = {
      {401, R"({"status":"invalid","message":"wrong password for x"})", "me@example.com",
       "That email and password don't match."},
      {200, R"({"status":"notFound"})", "  me@example.com ", "There's no Zorel account for me@example.com."},
      {403, R"({"status":"notFound"})", "me@example.com", "There's no Zorel account for me@example.com."},
      {200, R"({"status":"incomplete"})", "me@example.com", "Confirm your email first, then sign in again."},
      {500, R"({"message":"Down for maintenance."})", "me@example.com", "Down for maintenance."},
      {500, R"({"message":""})", "me@example.com", ""},
      {500, R"({})", "me@example.com", "Sign-in failed. Try again."},
      {401, "", "me@example.com", "Zorel sent an unexpected answer."},
      {200, R"({"status":"ready",)", "me@example.com", "Zorel sent an unexpected answer."},
      {502, "<html>Bad gateway</html>", "me@example.com", "Zorel sent an unexpected answer."},
      {200, R"({"status":"ready","accessToken":"   "})", "me@example.com", "Sign-in failed. Try again."},
      {200, R"({"status":"ready"})", "me@example.com", "Sign-in failed. Try again."},
  };
  const std::string password = "correct horse SECRET-PW";
  for (const auto& c : cases) {
    svc_.reply("POST", kSignIn, c.status, c.body);
    auto r = sign_in(app(), c.email, password);
    EXPECT_EQ(error_of(r), c.expected) << c.status << " " << c.body;
    EXPECT_FALSE(signed_in(app()).has_value()) << c.body;
    EXPECT_EQ(error_of(r).find("SECRET"), std::string::npos);
  }
  auto seen = svc_.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& s : seen) {
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.body, R"({"email":"me@example.com","password":"correct horse SECRET-PW"})");
  }
  EXPECT_EQ(logs_.text().find("SECRET"), std::string::npos);
}

TEST_F(SignIn, EmptyFieldsAreRefusedWithoutARequest) {
  for (auto [email, password] : {std::pair{" \t ", "pw"}, std::pair{"a@b.c", ""}, std::pair{"", ""}}) {
    EXPECT_EQ(error_of(sign_in(app(), email, password)), "Enter your email and password.");
  }
  EXPECT_TRUE(svc_.seen().empty());
}

TEST_F(SignIn, AServiceThatIsDownCannotBeReached) {
  set_services(zorel_test::closed_origin());
  EXPECT_EQ(error_of(sign_in(app(), "me@example.com", "pw")),
            "Couldn't reach your Zorel account. Check your connection.");
  EXPECT_FALSE(signed_in(app()).has_value());
}

TEST_F(SignIn, AFailedSignInKeepsThePreviousAccount) {
  sign_in_as("first@example.com", "first-token");
  svc_.reply("POST", kSignIn, 401, R"({"status":"invalid"})");
  EXPECT_EQ(error_of(sign_in(app(), "second@example.com", "pw")), "That email and password don't match.");
  auto account = signed_in(app());
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->email, "first@example.com");
}

// Everything under `dir` whose content holds `needle`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST_F(SignIn, ReadyStoresTheAccountOwnerOnlyAndKeepsSecretsOutOfEverythingElse) {
  const std::string token = "tok-SECRET-123";
  const std::string password = "pa ss SECRET-PW";
  svc_.reply("POST", kSignIn, 200, R"({"status":"ready","accessToken":"  )" + token + R"(  "})");
  svc_.reply("GET", kFlags, 200, R"({"flags":{"zorel_zorel":true,"beta":false}})");
  // Legacy data from before accounts goes to the first account.
  put(root() / "sessions" / "old.json", "{}");

  auto view = unwrap(sign_in(app(), "  Me@Example.com ", password));
  EXPECT_EQ(view.to_json().dump(), "{\"email\":\"Me@Example.com\",\"flags\":{},\"computer\":\"none\",\"key\":\"" +
                                       scope_key("me@example.com") + "\"}");
  EXPECT_EQ(get(root() / "account.json"),
            "{\n  \"email\": \"Me@Example.com\",\n  \"access_token\": \"" + token + "\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat((root() / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(folder_of("Me@Example.com") / "sessions" / "old.json"));
  EXPECT_EQ(app().state<Conversations>()->folder(), folder_of("me@example.com") / "sessions");

  // The flag refresh runs in the background with the new token.
  const fs::path flags_file = folder_of("me@example.com") / "flags.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(flags_file); }));
  EXPECT_EQ(account_status(app()).to_json()["flags"].dump(), "{\"beta\":false,\"zorel_zorel\":true}");
  auto seen = svc_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authorization, "Bearer " + token);

  EXPECT_EQ(files_holding(root(), token), std::vector<fs::path>{root() / "account.json"});
  EXPECT_TRUE(files_holding(root(), "SECRET-PW").empty());
  EXPECT_EQ(logs_.text().find("SECRET"), std::string::npos) << logs_.text();
  EXPECT_EQ(events_->text().find("SECRET"), std::string::npos);
}

TEST_F(SignIn, TwoSpellingsOfOneAddressShareOneFolder) {
  svc_.reply("POST", kSignIn, 200, R"({"status":"ready","accessToken":"t"})");
  svc_.reply("GET", kFlags, 200, R"({"flags":{}})");
  auto a = unwrap(sign_in(app(), "me@example.com", "pw"));
  auto b = unwrap(sign_in(app(), " ME@example.COM\t", "pw"));
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(b.email, std::optional<std::string>("ME@example.COM"));
  ASSERT_TRUE(eventually([&] { return svc_.count(kFlags) == 2; }));
}

// The on-device agent's system prompt follows the account: its notes come in
// with a sign-in and go with the sign-out.
TEST_F(SignIn, TheAgentsPromptCarriesTheSignedInAccountsNotes) {
  svc_.reply("POST", kSignIn, 200, R"({"status":"ready","accessToken":"t"})");
  svc_.reply("GET", kFlags, 200, R"({"flags":{}})");
  app().manage(std::make_shared<TurnLock>());
  auto agent = brain::install_agent(app());
  auto model = std::make_shared<zorel_test::ScriptedModel>();
  zorel::LoadedModel loaded;
  loaded.config = zorel::GgufModelConfig::qwen25_1_5b();
  loaded.model = model;
  agent->engine()->set_loaded(std::move(loaded));
  brain::MemoryStore notes(folder_of("me@example.com") / "memory");
  ASSERT_TRUE(notes.write({"tea", "Green tea", brain::Kind::Preference, "Likes green tea.", brain::Source::Edited}));
  auto prompt = [&] {
    (void)agent->generate(std::vector<zorel::ChatMessage>{zorel::ChatMessage::user("x")}, std::nullopt);
    auto requests = model->one_shot_requests();
    return requests.back().messages.size() == 2 ? requests.back().messages[0].content : std::string();
  };

  unwrap(sign_in(app(), "me@example.com", "pw"));
  ASSERT_TRUE(eventually([&] { return prompt().find("Likes green tea.") != std::string::npos; })) << prompt();
  ASSERT_TRUE(eventually([&] { return svc_.count(kFlags) == 1; }));
  sign_out(app());
  ASSERT_TRUE(eventually([&] { return prompt().find("Likes green tea.") == std::string::npos; })) << prompt();
  EXPECT_FALSE(prompt().empty());
}

class SignOutAndDelete : public zorel_test::ServiceFixture {
 protected:
  // Two accounts with data; `mine` is signed in, with a cloud brain link and
  // the shared answer-speed file.
  void SetUp() override {
    ServiceFixture::SetUp();
    put(folder_of(other) / "sessions" / "a.json", "{\"other\": true}");
    put(folder_of(other) / "flags.json", "{\"flags\": {\"x\": true}}");
    put(folder_of(mine) / "sessions" / "b.json", "{}");
    put(folder_of(mine) / "settings.json", "{\"cloudMemory\": true}");
    put(root() / "memory" / "legacy.md", "a note from before accounts");
    put(root() / "cloud_brain.json", "{}");
    put(root() / "telemetry.jsonl", "{}\n");
    put(root() / ".accounts_migrated", "1");
    sign_in_as(mine, "mine-token");
  }
  void expect_other_untouched() {
    EXPECT_EQ(get(folder_of(other) / "sessions" / "a.json"), "{\"other\": true}");
    EXPECT_EQ(get(folder_of(other) / "flags.json"), "{\"flags\": {\"x\": true}}");
    EXPECT_EQ(get(root() / "memory" / "legacy.md"), "a note from before accounts");
  }
  const std::string mine = "mine@example.com";
  const std::string other = "other@example.com";
};

TEST_F(SignOutAndDelete, SignOutTellsTheServiceAndKeepsEveryFolder) {
  svc_.reply("POST", kSignOut, 200, "");
  EXPECT_EQ(sign_out(app()).to_json().dump(), kSignedOutView);
  auto seen = svc_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kSignOut);
  EXPECT_EQ(seen[0].authorization, "Bearer mine-token");
  EXPECT_FALSE(fs::exists(root() / "account.json"));
  EXPECT_FALSE(fs::exists(root() / "cloud_brain.json"));
  EXPECT_TRUE(fs::exists(folder_of(mine) / "sessions" / "b.json"));
  EXPECT_EQ(app().state<MemoryStore>()->folder(), root() / "memory");
  expect_other_untouched();
  EXPECT_EQ(events_->count("account_signed_out"), 0u);
}

TEST_F(SignOutAndDelete, SignOutSignsOutEvenWhenTheServiceIsDownOrNobodyIsSignedIn) {
  set_services(zorel_test::closed_origin());
  EXPECT_EQ(sign_out(app()).to_json().dump(), kSignedOutView);
  EXPECT_FALSE(fs::exists(root() / "account.json"));
  set_services(svc_.origin());
  EXPECT_EQ(sign_out(app()).to_json().dump(), kSignedOutView);
  EXPECT_TRUE(svc_.seen().empty());
  expect_other_untouched();
}

TEST_F(SignOutAndDelete, AConfirmedDeletionRemovesOnlyThisAccountsFolder) {
  svc_.reply("DELETE", kAccount, 204, "");
  EXPECT_EQ(unwrap(delete_account(app())).to_json().dump(), kSignedOutView);
  auto seen = svc_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].authorization, "Bearer mine-token");
  EXPECT_FALSE(fs::exists(folder_of(mine)));
  EXPECT_FALSE(fs::exists(root() / "telemetry.jsonl"));
  EXPECT_FALSE(fs::exists(root() / "account.json"));
  EXPECT_TRUE(fs::exists(root() / "accounts"));
  expect_other_untouched();
}

TEST_F(SignOutAndDelete, ARefusedDeletionChangesNothing) {
  struct Case {
    int status;
    const char* expected;
  } cases[] = {
      {401, "Your session ended. Sign in again, then delete the account."},
      {403, "Your session ended. Sign in again, then delete the account."},
      {500, "Couldn't delete the account. Try again in a moment."},
      {404, "Couldn't delete the account. Try again in a moment."},
  };
  for (const auto& c : cases) {
    svc_.reply("DELETE", kAccount, c.status, "{}");
    EXPECT_EQ(error_of(delete_account(app())), c.expected) << c.status;
    EXPECT_TRUE(signed_in(app()).has_value());
    EXPECT_TRUE(fs::exists(folder_of(mine) / "settings.json"));
    EXPECT_TRUE(fs::exists(root() / "telemetry.jsonl"));
  }
  set_services(zorel_test::closed_origin());
  EXPECT_EQ(error_of(delete_account(app())), "Couldn't reach your Zorel account. Check your connection.");
  EXPECT_TRUE(signed_in(app()).has_value());
  EXPECT_EQ(events_->count("account_signed_out"), 0u);
  expect_other_untouched();
}

TEST_F(SignOutAndDelete, DeletionNeedsAnAccount) {
  ASSERT_TRUE(fs::remove(root() / "account.json"));
  EXPECT_EQ(error_of(delete_account(app())), "You're not signed in.");
  EXPECT_TRUE(svc_.seen().empty());
}

}  // namespace
}  // namespace zorel_zorel_lib::account
