#include "shell/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "flags/flags.h"
#include "service_fixture.h"

namespace zorel_zorel_lib::setup {
namespace {

using zorel_test::unwrap;

// What only shows once start-up has put the program's pieces together.
class Setup : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unsetenv("HF_HOME");
    unsetenv("HF_HUB_CACHE");
    services_->jobs = svc_.origin();
  }
};

// The flag refresh of start-up finds the cloud computer switched on and asks
// the job service for its status, which it keeps for the account.
TEST_F(Setup, AFlagRefreshWithTheComputerOnRecordsItsStatus) {
  sign_in_as("me@example.com");
  svc_.reply("GET", "/v1/client/flags", 200, R"({"flags":{"zorel_zorel":true}})");
  svc_.reply("GET", "/v1/zorel-zorel/status", 200, R"({"computer":"ready"})");
  auto a = app();
  unwrap(setup(a));
  EXPECT_TRUE(eventually([&] { return flags::computer_ready(app()); }));
  EXPECT_TRUE(flags::zorel_zorel_ready(app()));
}

}  // namespace
}  // namespace zorel_zorel_lib::setup
