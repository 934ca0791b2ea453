#include "delegate/preview.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sanitise/sanitise.h"

namespace zorel_zorel_lib::mirror {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Preview, LimitsTable) {
  const std::string notes = "Share at most 5 notes of up to 2000 characters.";
  struct Case {
    std::string task;
    std::vector<std::string> snippets;
    std::optional<std::string> error;
  };
  std::vector<Case> cases = {
      {" \n ", std::vector<std::string>(9, "x"), "Say what the Zorel mirror should do."},
      {repeat("\xC3\xA9", 8000), {}, std::nullopt},
      {repeat("a", 8001), std::vector<std::string>(9, "x"), "That's too long for one job. Shorten it a little."},
      {"t", {"1", "2", "3", "4", " \n", "5"}, std::nullopt},
      {"t", {"1", "2", "3", "4", "5", "6"}, notes},
      {"t", {repeat("b", 2000)}, std::nullopt},
      {"t", {repeat("b", 2001)}, notes},
  };
  for (const auto& c : cases) {
    auto r = cloud_preview(c.task, c.snippets);
    ASSERT_EQ(r.has_value(), !c.error) << c.task.substr(0, 10);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(Preview, ShowsExactlyWhatTheSanitiserRemoved) {
  const std::string task = "  mail bob@example.com the report and call +44 20 7946 0958 \n";
  const std::vector<std::string> snippets = {" cc carol@example.org ", "", "card 4111 1111 1111 1111, dave@example.net"};
  auto r = cloud_preview(task, snippets);
  ASSERT_TRUE(r) << r.error();
  const auto& p = (*r)["payload"];
  // The payload holds the sanitiser's own output, trimmed first.
  auto t = sanitise("mail bob@example.com the report and call +44 20 7946 0958");
  EXPECT_EQ(p["task"], t.text);
  ASSERT_EQ(p["context_snippets"].size(), 2u);
  EXPECT_EQ(p["context_snippets"][0], sanitise("cc carol@example.org").text);
  EXPECT_EQ(p["context_snippets"][1], sanitise("card 4111 1111 1111 1111, dave@example.net").text);
  EXPECT_EQ(p.dump().find("@example"), std::string::npos);
  // The summary: the task's kinds first, counts of the same kind summed.
  std::vector<Redaction> expected = t.redactions;
  for (const auto* s : {"cc carol@example.org", "card 4111 1111 1111 1111, dave@example.net"})
    for (const auto& red : sanitise(s).redactions) {
      auto it = std::find_if(expected.begin(), expected.end(), [&](const Redaction& e) { return e.kind == red.kind; });
      if (it != expected.end()) {
        it->count += red.count;
      } else {
        expected.push_back(red);
      }
    }
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  for (const auto& e : expected) want.push_back(to_json(e));
  EXPECT_EQ((*r)["redactions"], want);
  std::size_t emails = 0;
  for (const auto& e : (*r)["redactions"])
    if (e["kind"] == "email") emails = e["count"];
  EXPECT_EQ(emails, 3u);
  EXPECT_EQ(r->begin().key(), "payload");
  EXPECT_EQ(p.begin().key(), "job_id");
}

TEST(Preview, NothingToRemoveAndFreshIds) {
  auto a = cloud_preview("plain task", {});
  auto b = cloud_preview("plain task", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["redactions"].dump(), "[]");
  EXPECT_EQ((*a)["payload"]["context_snippets"].dump(), "[]");
  std::string id = (*a)["payload"]["job_id"];
  EXPECT_NE(id, (*b)["payload"]["job_id"].get<std::string>());
  ASSERT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 3), "zz-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
}

}  // namespace
}  // namespace zorel_zorel_lib::mirror
