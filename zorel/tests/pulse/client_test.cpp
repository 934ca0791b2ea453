#include "pulse/client.h"

#include <gtest/gtest.h>

#include "support/dravik_standin.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zorel::pulse {
namespace {

using quarnet_network::Environment;
using spdlog::level::info;
using spdlog::level::warn;
using zorel_test::LogCapture;
using zorel_test::ScopedEnv;

constexpr const char* kKey = "KEY-7f3a9c-never-logged";
constexpr const char* kSecret = "SECRET-b81e44-never-logged";

const std::vector<std::string> kTargets = {"zorel::pulse::client", "zorel::inference::engine",
                                           "quarnet_dravik_sdk::client"};

nlohmann::json body_of(const dravik_test::Received& r) { return nlohmann::json::parse(r.body); }

// The received requests by path, so checks do not depend on arrival order.
std::map<std::string, dravik_test::Received> by_path(const std::vector<dravik_test::Received>& all) {
  std::map<std::string, dravik_test::Received> out;
  for (const auto& r : all) out[r.path] = r;
  return out;
}

// A client of the stand-in, with every switch in a known state.
class PulseWriterTest : public ::testing::Test {
 protected:
  PulseClient client(std::optional<std::string> app, std::optional<std::string> country) {
    return PulseClient(quarnet_dravik_sdk::DravikClient(db_.base_url(), kKey, kSecret), "e",
                       std::move(app), std::move(country));
  }

  ScopedEnv dual_{"ZOREL_PULSE_DUAL_WRITE", "1"};
  ScopedEnv geo_{"ZOREL_DISABLE_PULSE_GEOGRAPHY", nullptr};
  ScopedEnv off_{"ZOREL_DISABLE_PULSE", nullptr};
  dravik_test::Standin db_;
};

TEST(PulseFlags, FlagValues) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},      {"on", true},     {"Yes", true},   {"  TRUE\t", true},
      {"\xC2\xA0yes", true},  // a no-break space is white space too
      {"", false},      {"0", false},     {"2", false},    {"y", false},
      {"enable", false}, {"truthy", false}, {"true1", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(flag_set(value), want) << value;
  EXPECT_FALSE(flag_set(std::nullopt));
}

TEST(PulseFlags, SwitchesReadTheEnvironmentEachTime) {
  {
    ScopedEnv v("ZOREL_PULSE_DUAL_WRITE", "yes");
    EXPECT_TRUE(PulseClient::dual_write_enabled());
  }
  {
    ScopedEnv v("ZOREL_PULSE_DUAL_WRITE", "\xffyes");  // not valid UTF-8: unset
    EXPECT_FALSE(PulseClient::dual_write_enabled());
  }
  ScopedEnv g("ZOREL_DISABLE_PULSE_GEOGRAPHY", "on");
  EXPECT_TRUE(PulseClient::geography_disabled());
}

TEST(PulseClientCreate, OffUnlessBothKeysAreSet) {
  ScopedEnv off("ZOREL_DISABLE_PULSE", nullptr);
  struct Case {
    const char* key;
    const char* secret;
    bool on;
  };
  const Case cases[] = {{"", "", false}, {kKey, "", false}, {"", kSecret, false}, {kKey, kSecret, true}};
  for (const auto& c : cases) {
    const auto client = PulseClient::create(Environment::Dev, "e", std::nullopt, std::nullopt,
                                            Credentials{c.key, c.secret});
    EXPECT_EQ(client.has_value(), c.on) << "key=" << c.key << " secret=" << c.secret;
  }
}

TEST(PulseClientCreate, SwitchedOffByTheEnvironment) {
  ScopedEnv off("ZOREL_DISABLE_PULSE", " On ");
  EXPECT_FALSE(PulseClient::create(Environment::Production, "e", std::nullopt, std::nullopt,
                                   Credentials{kKey, kSecret}));
}

TEST(PulseClientCreate, ThisBuildCarriesNoKeysByDefault) {
  ScopedEnv off("ZOREL_DISABLE_PULSE", nullptr);
  const Credentials built = build_credentials();
  const bool has_keys = !built.api_key.empty() && !built.api_secret.empty();
  EXPECT_EQ(PulseClient::create(Environment::Dev, "e", std::nullopt, std::nullopt).has_value(),
            has_keys);
}

TEST(PulseCellTest, LogsTheDecisionOnceAndKeepsIt) {
  ScopedEnv off("ZOREL_DISABLE_PULSE", nullptr);
  LogCapture logs(kTargets);
  {
    PulseCell cell;
    EXPECT_EQ(cell.get(std::nullopt, std::nullopt, Credentials{"", kSecret}), nullptr);
    EXPECT_EQ(cell.get(std::nullopt, std::nullopt, Credentials{kKey, kSecret}), nullptr);
  }
  {
    ScopedEnv now_off("ZOREL_DISABLE_PULSE", "1");
    PulseCell cell;
    EXPECT_EQ(cell.get(std::nullopt, std::nullopt, Credentials{kKey, kSecret}), nullptr);
  }
  {
    ScopedEnv env("DRAVIK_ENVIRONMENT", "dev");
    PulseCell cell;
    const PulseClient* client = cell.get(std::nullopt, std::nullopt, Credentials{kKey, kSecret});
    ASSERT_NE(client, nullptr);
    ScopedEnv now_off("ZOREL_DISABLE_PULSE", "1");
    EXPECT_EQ(cell.get(std::nullopt, std::nullopt, Credentials{kKey, kSecret}), client);
  }
  std::vector<std::string> seen;
  for (const auto& l : logs.lines())
    if (l.target == "zorel::inference::engine") seen.push_back(l.text);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ChatEngine: pulse telemetry disabled (DRAVIK_API_KEY / DRAVIK_API_SECRET "
                      "not embedded at SDK build time)",
                      "ChatEngine: pulse telemetry disabled by ZOREL_DISABLE_PULSE",
                      "ChatEngine: pulse telemetry enabled (environment=dev)"}));
}

TEST(PulseCellTest, IdentityComesFromTheEngineThenTheEnvironment) {
  ScopedEnv off("ZOREL_DISABLE_PULSE", nullptr);
  const Credentials creds{kKey, kSecret};
  {
    ScopedEnv edge("ZOREL_EDGE_ID", nullptr);
    ScopedEnv app("ZOREL_APP_ID", "env-app");
    ScopedEnv country("ZOREL_PULSE_COUNTRY", "DE");
    PulseCell cell;
    const PulseClient* c = cell.get(std::nullopt, std::nullopt, creds);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->edge_id(), "zorel-unknown");
    EXPECT_EQ(c->app_id(), "env-app");
    EXPECT_EQ(c->country(), "DE");
  }
  {
    ScopedEnv edge("ZOREL_EDGE_ID", "");
    ScopedEnv app("ZOREL_APP_ID", "");
    ScopedEnv country("ZOREL_PULSE_COUNTRY", "");
    PulseCell cell;
    const PulseClient* c = cell.get(std::nullopt, std::nullopt, creds);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->edge_id(), "");  // empty, not "zorel-unknown"
    EXPECT_EQ(c->app_id(), std::nullopt);
    EXPECT_EQ(c->country(), std::nullopt);
  }
  {
    ScopedEnv app("ZOREL_APP_ID", "env-app");
    ScopedEnv country("ZOREL_PULSE_COUNTRY", "DE");
    PulseCell cell;
    const PulseClient* c = cell.get(std::string(""), std::string("FR"), creds);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->app_id(), "");  // the engine's own, even empty
    EXPECT_EQ(c->country(), "FR");
  }
}

TEST_F(PulseWriterTest, ModelLoadedInsertThenFourDocuments) {
  ScopedEnv off("ZOREL_DISABLE_PULSE_GEOGRAPHY", nullptr);
  const PulseClient c = client("a", "NL");
  c.record_model_loaded("org/m", "Model", 1234);
  // The insert has ended when the call returns.
  ASSERT_GE(db_.received().size(), 1u);
  EXPECT_EQ(db_.received()[0].path, "/dravik/v1/pulse/model_loaded");

  const auto got = by_path(db_.wait_for(5));
  ASSERT_EQ(got.size(), 5u);
  const auto& insert = got.at("/dravik/v1/pulse/model_loaded");
  EXPECT_EQ(insert.body,
            R"({"record":{"edge_id":"e","model_id":"org/m","model_name":"Model","load_duration_ms":1234,"zorel_app_id":"a"}})");
  EXPECT_EQ(insert.api_key, kKey);
  EXPECT_EQ(insert.api_secret, kSecret);

  EXPECT_EQ(body_of(got.at("/dravik/v1/collections/pulse_edges"))["key"], "a:e");
  EXPECT_EQ(got.at("/dravik/v1/collections/pulse_models").body,
            R"({"key":"a:org/m","doc":{"slug":"org/m","model_id":"org/m","model_name":"Model","zorel_app_id":"a"}})");
  EXPECT_EQ(got.at("/dravik/v1/collections/pulse_deployments").body,
            R"({"key":"a:e:org/m","doc":{"edge_id":"e","model_id":"org/m","load_duration_ms":1234,"zorel_app_id":"a","residency_state":"loaded"}})");
  const auto geo = body_of(got.at("/dravik/v1/collections/pulse_geography_observations"));
  EXPECT_EQ(geo["doc"]["country_code"], "NL");
  EXPECT_EQ(geo["key"], "a:e:" + utc_date(geo["doc"]["observed_at_ms"].get<uint64_t>()));
}

TEST_F(PulseWriterTest, InferenceInsertThenItsDocument) {
  const PulseClient c = client("a", std::nullopt);
  c.record_inference("org/m", "r", 800, 90, "success");
  const auto got = by_path(db_.wait_for(2));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("/dravik/v1/pulse/inference_event").body,
            R"({"record":{"edge_id":"e","model_id":"org/m","request_id":"r","duration_ms":800,"ttft_ms":90,"status":"success","zorel_app_id":"a"}})");
  EXPECT_EQ(got.at("/dravik/v1/collections/pulse_inference_events").body,
            R"({"key":"a:e:r","doc":{"edge_id":"e","model_id":"org/m","request_id":"r","duration_ms":800,"status":"success","zorel_app_id":"a","ttft_ms":90}})");
}

TEST_F(PulseWriterTest, WithoutAppIdOnlyTheRecordsAreWritten) {
  const PulseClient c = client(std::nullopt, "NL");
  c.record_model_loaded("org/m", "Model", 1);
  c.record_inference("org/m", "r", 2, std::nullopt, "cancelled");
  const auto got = by_path(db_.wait_for(2));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.contains("/dravik/v1/pulse/model_loaded"));
  EXPECT_TRUE(got.contains("/dravik/v1/pulse/inference_event"));
  EXPECT_EQ(body_of(got.at("/dravik/v1/pulse/inference_event"))["record"].contains("zorel_app_id"),
            false);
}

TEST_F(PulseWriterTest, AFailedInsertIsLoggedAndTheDualWriteStillRuns) {
  db_.reply("/dravik/v1/pulse/model_loaded", {500, "boom", "text/plain"});
  ScopedEnv geo("ZOREL_DISABLE_PULSE_GEOGRAPHY", "1");
  LogCapture logs(kTargets);
  client("a", "NL").record_model_loaded("org/m", "Model", 1);
  EXPECT_TRUE(logs.has(warn, "pulse: model_loaded failed: DravIK API error 500: boom"));
  const auto got = by_path(db_.wait_for(4));
  EXPECT_EQ(got.size(), 4u);  // insert + edge, model, deployment; no geography
  EXPECT_FALSE(got.contains("/dravik/v1/collections/pulse_geography_observations"));
}

TEST_F(PulseWriterTest, GeographyKeysChangeAtMidnightUtc) {
  const PulseClient c = client("a", "NL");
  c.write_geography_observation_at("a", "e", 1'772'927'999'999);
  c.write_geography_observation_at("a", "e", 1'772'928'000'000);
  const auto got = db_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(body_of(got[0])["key"], "a:e:2026-03-07");
  EXPECT_EQ(body_of(got[1])["key"], "a:e:2026-03-08");

  // No country: nothing, whatever the switch says.
  client("a", std::nullopt).write_geography_observation_at("a", "e", 1);
  EXPECT_EQ(db_.received().size(), 2u);
}

TEST_F(PulseWriterTest, SecretsNeverReachTheLog) {
  db_.reply("/dravik/v1/pulse/inference_event", {401, "bad credentials", "text/plain"});
  db_.reply("/dravik/v1/collections/pulse_edges", {503, "", "text/plain"});
  LogCapture logs(kTargets);
  {
    PulseCell cell;
    ASSERT_NE(cell.get(std::string("a"), std::string("NL"), Credentials{kKey, kSecret}), nullptr);
  }
  const PulseClient c = client("a", "NL");
  c.record_model_loaded("org/m", "Model", 1);
  c.record_inference("org/m", "r", 1, std::nullopt, "error");
  ASSERT_TRUE(logs.wait_for(warn, "pulse: inference_event failed: DravIK API error 401: bad credentials"));
  ASSERT_TRUE(logs.wait_for(warn, "pulse: dual-write to pulse_edges failed: DravIK API error 503: "));
  db_.wait_for(7);
  // A service that cannot be reached.
  PulseClient(quarnet_dravik_sdk::DravikClient(dravik_test::closed_base_url(), kKey, kSecret), "e",
              std::nullopt, std::nullopt)
      .record_model_loaded("org/m", "Model", 1);

  const std::string all = logs.all_text();
  EXPECT_NE(all.find("pulse: model_loaded failed: request failed: "), std::string::npos) << all;
  EXPECT_EQ(all.find(kKey), std::string::npos) << all;
  EXPECT_EQ(all.find(kSecret), std::string::npos) << all;
  EXPECT_EQ(all.find("7f3a9c"), std::string::npos);
  EXPECT_EQ(all.find("b81e44"), std::string::npos);
}

}  // namespace
}  // namespace zorel::pulse
