// The account, flag and update commands through the command handler: the
// page's argument keys, compact JSON replies and error texts.
#include <gtest/gtest.h>


#include "service_fixture.h"
#include "shell/commands.h"

namespace zorel_zorel_lib {
namespace {

using webview::Json;
using zorel_test::unwrap;

class AccountCommands : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    core_->handler = commands::handle;
  }
  webview::Result<Json> call(const std::string& name, Json payload = Json::object()) {
    return zorel_test::call_command(app(), name, std::move(payload));
  }
};

TEST_F(AccountCommands, SignInRefreshStatusAndSignOut) {
  svc_.reply("POST", "/api/auth/sign-in", 200, R"({"status":"ready","accessToken":"tok"})");
  svc_.reply("GET", "/v1/client/flags", 200, R"({"flags":{"zorel_zorel":true}})");
  svc_.reply("POST", "/api/auth/sign-out", 204, "");
  auto view = unwrap(call("account_sign_in", {{"email", "a@b.c"}, {"password", "pw"}}));
  EXPECT_EQ(view.dump(),
            "{\"email\":\"a@b.c\",\"flags\":{},\"computer\":\"none\",\"key\":\"" + account::scope_key("a@b.c") + "\"}");
  EXPECT_TRUE(unwrap(call("flags_refresh")).is_null());
  EXPECT_EQ(unwrap(call("account_status"))["flags"].dump(), "{\"zorel_zorel\":true}");
  EXPECT_EQ(unwrap(call("account_sign_out")).dump(), "{\"email\":null,\"flags\":{},\"computer\":\"none\",\"key\":null}");
  EXPECT_TRUE(unwrap(call("flags_refresh")).is_null());  // signed out: no request, still null
}

TEST_F(AccountCommands, FailuresRejectWithTheirText) {
  svc_.reply("POST", "/api/auth/sign-in", 401, R"({"status":"invalid"})");
  auto r = call("account_sign_in", {{"email", "a@b.c"}, {"password", "pw"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "That email and password don't match.");
  r = call("account_delete");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "You're not signed in.");
  r = call("update_install");  // no self-update component in this application
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "state not managed for field `pending` on command `update_install`");
  set_services(zorel_test::closed_origin());
  EXPECT_TRUE(unwrap(call("flags_refresh")).is_null());
}

}  // namespace
}  // namespace zorel_zorel_lib
