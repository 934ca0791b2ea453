#include "pulse/events.h"

#include <gtest/gtest.h>

namespace zorel::pulse {
namespace {

ModelLoadedEvent loaded(std::optional<std::string> app) {
  return {"e", "org/m", "Model", 1500, std::move(app)};
}

InferenceEvent inference(std::optional<uint64_t> ttft, std::optional<std::string> app) {
  return {"e", "org/m", "zorel-1-0", 900, ttft, "success", std::move(app)};
}

TEST(PulseEvents, RecordsLeaveOutAbsentFields) {
  EXPECT_EQ(to_json(loaded("a")).dump(),
            R"({"edge_id":"e","model_id":"org/m","model_name":"Model","load_duration_ms":1500,"zorel_app_id":"a"})");
  EXPECT_EQ(to_json(loaded(std::nullopt)).dump(),
            R"({"edge_id":"e","model_id":"org/m","model_name":"Model","load_duration_ms":1500})");
  EXPECT_EQ(to_json(inference(42, "a")).dump(),
            R"({"edge_id":"e","model_id":"org/m","request_id":"zorel-1-0","duration_ms":900,"ttft_ms":42,"status":"success","zorel_app_id":"a"})");
  EXPECT_EQ(to_json(inference(std::nullopt, std::nullopt)).dump(),
            R"({"edge_id":"e","model_id":"org/m","request_id":"zorel-1-0","duration_ms":900,"status":"success"})");
}

TEST(PulseEvents, DocumentsHaveTheirKeysInOrder) {
  EXPECT_EQ(model_document(loaded("a")).dump(),
            R"({"slug":"org/m","model_id":"org/m","model_name":"Model","zorel_app_id":"a"})");
  EXPECT_EQ(deployment_document(loaded(std::nullopt)).dump(),
            R"({"edge_id":"e","model_id":"org/m","load_duration_ms":1500,"zorel_app_id":null,"residency_state":"loaded"})");
  EXPECT_EQ(geography_document("a", "e", "NL", 77).dump(),
            R"({"zorel_app_id":"a","edge_id":"e","country_code":"NL","observed_at_ms":77})");
  // Without app id the key is there with null; ttft comes last, only when known.
  EXPECT_EQ(inference_document(inference(42, std::nullopt)).dump(),
            R"({"edge_id":"e","model_id":"org/m","request_id":"zorel-1-0","duration_ms":900,"status":"success","zorel_app_id":null,"ttft_ms":42})");
  EXPECT_EQ(inference_document(inference(std::nullopt, "a")).dump(),
            R"({"edge_id":"e","model_id":"org/m","request_id":"zorel-1-0","duration_ms":900,"status":"success","zorel_app_id":"a"})");
}

TEST(PulseEvents, EdgeDocumentIsStampedWithTheClock) {
  const uint64_t before = now_ms();
  const Json doc = edge_document(loaded(std::nullopt), "app");
  const uint64_t after = now_ms();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"edge_id", "zorel_app_id", "status", "last_seen_ms"}));
  EXPECT_EQ(doc["edge_id"], "e");
  EXPECT_EQ(doc["zorel_app_id"], "app");
  EXPECT_EQ(doc["status"], "online");
  EXPECT_GE(doc["last_seen_ms"].get<uint64_t>(), before);
  EXPECT_LE(doc["last_seen_ms"].get<uint64_t>(), after);
}

TEST(PulseEvents, UtcDates) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "1970-01-01"},
      {951'782'400'000, "2000-02-29"},
      {1'772'841'600'000, "2026-03-07"},
      {1'772'927'999'999, "2026-03-07"},  // 23:59:59.999
      {1'772'928'000'000, "2026-03-08"},  // one millisecond later
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(utc_date(ms), want) << ms;
}

TEST(PulseEvents, RequestIdsCountUpWithinTheProcess) {
  auto parse = [](const std::string& id) {
    EXPECT_TRUE(id.starts_with("zorel-")) << id;
    const auto dash = id.rfind('-');
    return std::pair{std::stoull(id.substr(6, dash - 6)), std::stoull(id.substr(dash + 1))};
  };
  const uint64_t before = now_ms();
  const auto [ms1, n1] = parse(next_request_id());
  const auto [ms2, n2] = parse(next_request_id());
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_GE(ms1, before);
  EXPECT_GE(ms2, ms1);
}

}  // namespace
}  // namespace zorel::pulse
