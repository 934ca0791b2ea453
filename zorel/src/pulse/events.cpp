#include "pulse/events.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace zorel::pulse {

namespace {

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Json to_json(const ModelLoadedEvent& e) {
  Json j;
  j["edge_id"] = e.edge_id;
  j["model_id"] = e.model_id;
  j["model_name"] = e.model_name;
  j["load_duration_ms"] = e.load_duration_ms;
  if (e.zorel_app_id) j["zorel_app_id"] = *e.zorel_app_id;
  return j;
}

Json to_json(const InferenceEvent& e) {
  Json j;
  j["edge_id"] = e.edge_id;
  j["model_id"] = e.model_id;
  j["request_id"] = e.request_id;
  j["duration_ms"] = e.duration_ms;
  if (e.ttft_ms) j["ttft_ms"] = *e.ttft_ms;
  j["status"] = e.status;
  if (e.zorel_app_id) j["zorel_app_id"] = *e.zorel_app_id;
  return j;
}

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string utc_date(uint64_t ms) {
  // Civil date from a day count (proleptic Gregorian, days from 1970-01-01).
  const uint64_t days = ms / 86'400'000u;
  const uint64_t z = days + 719'468u;
  const uint64_t era = z / 146'097u;
  const uint64_t doe = z - era * 146'097u;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string next_request_id() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  return fmt::format("zorel-{}-{}", now_ms(), n);
}

Json edge_document(const ModelLoadedEvent& e, std::string_view app_id) {
  Json j;
  j["edge_id"] = e.edge_id;
  j["zorel_app_id"] = std::string(app_id);
  j["status"] = "online";
  j["last_seen_ms"] = now_ms();
  return j;
}

Json model_document(const ModelLoadedEvent& e) {
  Json j;
  j["slug"] = e.model_id;
  j["model_id"] = e.model_id;
  j["model_name"] = e.model_name;
  j["zorel_app_id"] = optional_text(e.zorel_app_id);
  return j;
}

Json deployment_document(const ModelLoadedEvent& e) {
  Json j;
  j["edge_id"] = e.edge_id;
  j["model_id"] = e.model_id;
  j["load_duration_ms"] = e.load_duration_ms;
  j["zorel_app_id"] = optional_text(e.zorel_app_id);
  j["residency_state"] = "loaded";
  return j;
}

Json geography_document(std::string_view app_id, std::string_view edge_id,
                        std::string_view country_code, uint64_t observed_at_ms) {
  Json j;
  j["zorel_app_id"] = std::string(app_id);
  j["edge_id"] = std::string(edge_id);
  j["country_code"] = std::string(country_code);
  j["observed_at_ms"] = observed_at_ms;
  return j;
}

Json inference_document(const InferenceEvent& e) {
  Json j;
  j["edge_id"] = e.edge_id;
  j["model_id"] = e.model_id;
  j["request_id"] = e.request_id;
  j["duration_ms"] = e.duration_ms;
  j["status"] = e.status;
  j["zorel_app_id"] = optional_text(e.zorel_app_id);
  if (e.ttft_ms) j["ttft_ms"] = *e.ttft_ms;
  return j;
}

}  // namespace zorel::pulse
