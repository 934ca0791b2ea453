// The usage-telemetry client: records model loads and finished replies in the
// maker's document database, and, when the dual write is switched on,
// normalised documents per installation, model, deployment, country and
// inference.
//
// Strictly best effort: no operation returns an error or retries; failures
// are logged at warning level (target "zorel::pulse::client") and the record
// is lost. A client exists only when the build carries both credentials
// (DRAVIK_API_KEY, DRAVIK_API_SECRET) and ZOREL_DISABLE_PULSE is off. The
// credentials are never logged or shown.
//
// Copies are cheap and share one HTTP client; every record works on its own
// copy, so the owner may drop its client while writes are in flight. All
// operations may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pulse/events.h"
#include "quarnet_dravik_sdk/client.h"
#include "quarnet_network/environment.h"

namespace zorel::pulse {

// True only when the value, trimmed of white space with ASCII letters
// lower-cased, is "1", "on", "yes" or "true".
bool flag_set(std::optional<std::string_view> value);

// The document-database credentials.
struct Credentials {
  std::string api_key;
  std::string api_secret;
};
// The credentials fixed into this build; empty texts when it has none.
Credentials build_credentials();

class PulseClient {
 public:
  PulseClient(quarnet_dravik_sdk::DravikClient db, std::string edge_id,
              std::optional<std::string> app_id, std::optional<std::string> country);

  // No client when ZOREL_DISABLE_PULSE is on or either credential is empty;
  // else a client of the environment's service. The first form uses the
  // build's credentials.
  static std::optional<PulseClient> create(quarnet_network::Environment env, std::string edge_id,
                                           std::optional<std::string> app_id,
                                           std::optional<std::string> country);
  static std::optional<PulseClient> create(quarnet_network::Environment env, std::string edge_id,
                                           std::optional<std::string> app_id,
                                           std::optional<std::string> country,
                                           const Credentials& credentials);

  // Switches, read from the environment at every call.
  static bool disabled_by_env();     // ZOREL_DISABLE_PULSE
  static bool dual_write_enabled();  // ZOREL_PULSE_DUAL_WRITE
  static bool geography_disabled();  // ZOREL_DISABLE_PULSE_GEOGRAPHY

  const std::string& edge_id() const { return edge_id_; }
  const std::optional<std::string>& app_id() const { return app_id_; }
  const std::optional<std::string>& country() const { return country_; }

  // Inserts the model-loaded record on the calling thread and returns when
  // that request has ended; its dual write runs on a thread of its own that
  // nobody waits for.
  void record_model_loaded(std::string_view model_id, std::string_view model_name,
                           uint64_t load_duration_ms) const;
  // Returns at once; the record (and its dual-write document) is written on a
  // detached thread of its own.
  void record_inference(std::string_view model_id, std::string_view request_id,
                        uint64_t duration_ms, std::optional<uint64_t> ttft_ms,
                        std::string_view status) const;

  // Starts the model-loaded dual write on a detached thread when the switch
  // is on and the event has an app id; otherwise drops the event.
  void spawn_model_loaded_dual_write(ModelLoadedEvent event) const;
  // The four documents of a load, written concurrently; waits for all four.
  // Requires an app id on the event.
  void dual_write_model_loaded(const ModelLoadedEvent& event) const;
  // The inference document; requires an app id on the event.
  void dual_write_inference(const InferenceEvent& event) const;

  // Upserts one document; logs a failure.
  void write_doc(std::string_view collection, const Json& doc,
                 std::optional<std::string_view> key) const;
  // The day's geography observation of an installation, when the client has
  // a country and ZOREL_DISABLE_PULSE_GEOGRAPHY is off. The second form takes
  // the observation time instead of reading the clock.
  void write_geography_observation(std::string_view app_id, std::string_view edge_id) const;
  void write_geography_observation_at(std::string_view app_id, std::string_view edge_id,
                                      uint64_t observed_at_ms) const;

 private:
  void model_loaded_write(ModelLoadedEvent event) const;
  void inference_write(InferenceEvent event) const;

  quarnet_dravik_sdk::DravikClient db_;
  std::string edge_id_;
  std::optional<std::string> app_id_;
  std::optional<std::string> country_;
};

// A chat engine's set-once telemetry cell. The first get() decides, from the
// engine's own app id and country override and the environment, whether the
// engine has a client, and logs the outcome once (target
// "zorel::inference::engine"); later calls return the same answer.
// Thread-safe: concurrent first calls wait for one decision.
class PulseCell {
 public:
  const PulseClient* get(const std::optional<std::string>& app_id,
                         const std::optional<std::string>& country) {
    return get(app_id, country, build_credentials());
  }
  const PulseClient* get(const std::optional<std::string>& app_id,
                         const std::optional<std::string>& country,
                         const Credentials& credentials);

 private:
  std::once_flag once_;
  std::optional<PulseClient> client_;
};

}  // namespace zorel::pulse
