// The usage-telemetry records and the documents derived from them, with the
// ids that name each streamed request. Builders depend only on their
// arguments, except edge_document, which reads the wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorel::pulse {

using Json = nlohmann::ordered_json;

// One model load.
struct ModelLoadedEvent {
  std::string edge_id;
  std::string model_id;
  std::string model_name;
  uint64_t load_duration_ms = 0;
  std::optional<std::string> zorel_app_id;  // key left out of the JSON when absent
};

// One streamed answer; status is "success", "error" or "cancelled".
struct InferenceEvent {
  std::string edge_id;
  std::string model_id;
  std::string request_id;
  uint64_t duration_ms = 0;
  std::optional<uint64_t> ttft_ms;  // left out when absent
  std::string status;
  std::optional<std::string> zorel_app_id;  // left out when absent
};

// The records as inserted, keys in field order.
Json to_json(const ModelLoadedEvent& e);
Json to_json(const InferenceEvent& e);

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
uint64_t now_ms();
// The UTC calendar date of a time, as YYYY-MM-DD.
std::string utc_date(uint64_t ms);

// "zorel-{ms}-{n}": the wall-clock time and a process-wide counter from 0.
// Thread-safe; ids stay unique across threads.
std::string next_request_id();

// {"edge_id","zorel_app_id","status":"online","last_seen_ms": now}
Json edge_document(const ModelLoadedEvent& e, std::string_view app_id);
// {"slug","model_id","model_name","zorel_app_id"|null}
Json model_document(const ModelLoadedEvent& e);
// {"edge_id","model_id","load_duration_ms","zorel_app_id"|null,"residency_state":"loaded"}
Json deployment_document(const ModelLoadedEvent& e);
// {"zorel_app_id","edge_id","country_code","observed_at_ms"}
Json geography_document(std::string_view app_id, std::string_view edge_id,
                        std::string_view country_code, uint64_t observed_at_ms);
// {"edge_id","model_id","request_id","duration_ms","status","zorel_app_id"|null[,"ttft_ms"]}
Json inference_document(const InferenceEvent& e);

}  // namespace zorel::pulse
