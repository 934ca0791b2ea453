#include "delegate/report.h"

#include "account/files.h"
#include "brain/sessions.h"
#include "flags/flags.h"
#include "service_fixture.h"

namespace zorel_zorel_lib::delegate {
namespace {

using zorel_test::unwrap;

TEST(ReportPrompt, TrimsAndCutsTheReportByCharacters) {
  std::string report = "\n\n  " + std::string(9000, 'x') + "  \n";
  std::string p = report_prompt("  do it ", report);
  EXPECT_EQ(p.rfind("I asked Zorel Zorel, my computer in the cloud, to do this:   do it \n\nIts report", 0), 0u);
  EXPECT_NE(p.find("<report>\n" + std::string(8000, 'x') + "\n</report>"), std::string::npos);
  EXPECT_EQ(p.find(std::string(8001, 'x')), std::string::npos);
  std::string wide;
  for (int i = 0; i < 8005; ++i) wide += "\xC3\xA9";
  std::string q = report_prompt("m", wide);
  auto body = q.substr(q.find("<report>\n") + 9);
  body.resize(body.size() - std::string("\n</report>").size());
  EXPECT_EQ(body.size(), 16000u);
  EXPECT_NE(report_prompt("m", "").find("<report>\n\n</report>"), std::string::npos);
}

class ReportBackTest : public zorel_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    services_->cloud = svc_.origin();
    sign_in_as("a@b.c", "tok");
    unwrap(settings::save(app(), "cloud_brain.json",
                          nlohmann::ordered_json{{"org_id", "me"}, {"app_id", "b1"}, {"key", "brain-key"}}));
  }
};

TEST_F(ReportBackTest, AJobReportBecomesAShortRecordedAnswer) {
  auto off = brain_report_back(app(), "run the tests", "ok");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Zorel Zorel isn't part of this account.");
  flags::update(app(), "a@b.c", flags::Change{std::map<std::string, bool>{{"zorel_zorel", true}}, "ready"});
  svc_.reply("POST", "/v1/chat/completions", 200,
             "data: {\"choices\":[{\"delta\":{\"content\":\"All 12 tests passed.\"}}]}\n\n"
             "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(unwrap(brain_report_back(app(), "run the tests", "PASS x12")).is_null());
  ASSERT_TRUE(eventually([&] { return events_->count("chat_reply") == 1; }));
  auto body = nlohmann::json::parse(svc_.seen().back().body);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_NE(body["messages"].back()["content"].get<std::string>().find("<report>\nPASS x12\n</report>"),
            std::string::npos);
  auto store = app().state<brain::Conversations>();
  auto msgs = store->peek(store->context(1).first);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "assistant");
  EXPECT_EQ(msgs[0].content, "All 12 tests passed.");
  EXPECT_EQ(msgs[0].brain, brain::Brain::Cloud);
  EXPECT_TRUE(msgs[0].duration);

  settings::remove(app(), "cloud_brain.json");
  auto no_brain = brain_report_back(app(), "m", "r");
  ASSERT_FALSE(no_brain);
  EXPECT_EQ(no_brain.error(), "Give Zorel a brain first.");
}

}  // namespace
}  // namespace zorel_zorel_lib::delegate
