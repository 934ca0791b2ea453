#include "pulse/client.h"

#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "build_settings.h"
#include "log.h"
#include "text.h"

namespace zorel::pulse {

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = log_target("zorel::pulse::client");
  return *logger;
}

spdlog::logger& engine_log() {
  static const std::shared_ptr<spdlog::logger> logger = log_target("zorel::inference::engine");
  return *logger;
}

bool unicode_space_ascii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims Unicode white space: the ASCII ones and the multi-byte spaces a value
// pasted from elsewhere may carry.
std::string_view trim_unicode(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (unicode_space_ascii(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    if (unicode_space_ascii(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (const auto sp : kMultiByte) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
      } else if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
      }
    }
  }
  return s;
}

bool env_flag(const char* name) {
  const auto value = text::env_var(name);
  return flag_set(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// Runs work on a new thread that nobody joins. When the system refuses a
// thread the record is dropped: telemetry never fails its caller.
template <class F>
void detach_thread(F&& work, const char* what) {
  try {
    std::thread([w = std::forward<F>(work)]() mutable {
      try {
        w();
      } catch (...) {
        // Nothing below throws by design; a telemetry thread must still never
        // take the process down.
        log().warn("pulse: telemetry thread failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    log().warn("pulse: could not start a thread for {}: {}", what, e.what());
  }
}

std::string join_key(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

}  // namespace

bool flag_set(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v(trim_unicode(*value));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

Credentials build_credentials() {
  return {std::string(build_settings::dravik_api_key()),
          std::string(build_settings::dravik_api_secret())};
}

PulseClient::PulseClient(quarnet_dravik_sdk::DravikClient db, std::string edge_id,
                         std::optional<std::string> app_id, std::optional<std::string> country)
    : db_(std::move(db)),
      edge_id_(std::move(edge_id)),
      app_id_(std::move(app_id)),
      country_(std::move(country)) {}

std::optional<PulseClient> PulseClient::create(quarnet_network::Environment env, std::string edge_id,
                                               std::optional<std::string> app_id,
                                               std::optional<std::string> country) {
  return create(env, std::move(edge_id), std::move(app_id), std::move(country),
                build_credentials());
}

std::optional<PulseClient> PulseClient::create(quarnet_network::Environment env, std::string edge_id,
                                               std::optional<std::string> app_id,
                                               std::optional<std::string> country,
                                               const Credentials& credentials) {
  if (disabled_by_env()) return std::nullopt;
  if (credentials.api_key.empty() || credentials.api_secret.empty()) return std::nullopt;
  return PulseClient(
      quarnet_dravik_sdk::DravikClient::for_environment(env, credentials.api_key,
                                                        credentials.api_secret),
      std::move(edge_id), std::move(app_id), std::move(country));
}

bool PulseClient::disabled_by_env() { return env_flag("ZOREL_DISABLE_PULSE"); }
bool PulseClient::dual_write_enabled() { return env_flag("ZOREL_PULSE_DUAL_WRITE"); }
bool PulseClient::geography_disabled() { return env_flag("ZOREL_DISABLE_PULSE_GEOGRAPHY"); }

void PulseClient::record_model_loaded(std::string_view model_id, std::string_view model_name,
                                      uint64_t load_duration_ms) const {
  // Our runtimes "await" by blocking, so the caller's own thread runs the
  // insert: the load completes once this one request has ended.
  ModelLoadedEvent event{edge_id_, std::string(model_id), std::string(model_name),
                         load_duration_ms, app_id_};
  try {
    PulseClient(*this).model_loaded_write(std::move(event));
  } catch (...) {
    log().warn("pulse: fallback model_loaded thread panicked");
  }
}

void PulseClient::model_loaded_write(ModelLoadedEvent event) const {
  if (auto r = db_.insert("pulse/model_loaded", to_json(event)); !r)
    log().warn("pulse: model_loaded failed: {}", r.error().message());
  spawn_model_loaded_dual_write(std::move(event));
}

void PulseClient::spawn_model_loaded_dual_write(ModelLoadedEvent event) const {
  if (!dual_write_enabled() || !event.zorel_app_id) return;
  detach_thread([client = *this, event = std::move(event)] { client.dual_write_model_loaded(event); },
                "the model-loaded dual-write");
}

void PulseClient::dual_write_model_loaded(const ModelLoadedEvent& event) const {
  const std::string& app = *event.zorel_app_id;
  const Json edge = edge_document(event, app);
  const Json model = model_document(event);
  const Json deployment = deployment_document(event);
  const std::string edge_key = join_key({app, event.edge_id});
  const std::string model_key = join_key({app, event.model_id});
  const std::string deployment_key = join_key({app, event.edge_id, event.model_id});

  std::vector<std::function<void()>> writes = {
      [&] { write_doc("pulse_edges", edge, edge_key); },
      [&] { write_doc("pulse_models", model, model_key); },
      [&] { write_doc("pulse_deployments", deployment, deployment_key); },
      [&] { write_geography_observation(app, event.edge_id); },
  };
  // The four run concurrently; one that gets no thread runs here instead.
  std::vector<std::jthread> running;
  for (auto& w : writes) {
    try {
      running.emplace_back(w);
    } catch (const std::system_error&) {
      w();
    }
  }
}

void PulseClient::record_inference(std::string_view model_id, std::string_view request_id,
                                   uint64_t duration_ms, std::optional<uint64_t> ttft_ms,
                                   std::string_view status) const {
  InferenceEvent event{edge_id_,    std::string(model_id), std::string(request_id), duration_ms,
                       ttft_ms,     std::string(status),   app_id_};
  detach_thread([client = *this, event = std::move(event)]() mutable {
    client.inference_write(std::move(event));
  }, "an inference_event");
}

void PulseClient::inference_write(InferenceEvent event) const {
  if (auto r = db_.insert("pulse/inference_event", to_json(event)); !r)
    log().warn("pulse: inference_event failed: {}", r.error().message());
  if (dual_write_enabled() && event.zorel_app_id) dual_write_inference(event);
}

void PulseClient::dual_write_inference(const InferenceEvent& event) const {
  write_doc("pulse_inference_events", inference_document(event),
            join_key({*event.zorel_app_id, event.edge_id, event.request_id}));
}

void PulseClient::write_doc(std::string_view collection, const Json& doc,
                            std::optional<std::string_view> key) const {
  if (auto r = db_.upsert_document(collection, doc, key); !r)
    log().warn("pulse: dual-write to {} failed: {}", collection, r.error().message());
}

void PulseClient::write_geography_observation(std::string_view app_id,
                                              std::string_view edge_id) const {
  if (!country_ || geography_disabled()) return;
  write_geography_observation_at(app_id, edge_id, now_ms());
}

void PulseClient::write_geography_observation_at(std::string_view app_id, std::string_view edge_id,
                                                 uint64_t observed_at_ms) const {
  if (!country_ || geography_disabled()) return;
  const std::string key = join_key({app_id, edge_id, utc_date(observed_at_ms)});
  write_doc("pulse_geography_observations",
            geography_document(app_id, edge_id, *country_, observed_at_ms), key);
}

const PulseClient* PulseCell::get(const std::optional<std::string>& app_id,
                                  const std::optional<std::string>& country,
                                  const Credentials& credentials) {
  std::call_once(once_, [&] {
    const auto env = quarnet_network::environment_from_env();
    std::string edge = text::env_var("ZOREL_EDGE_ID").value_or("zorel-unknown");
    std::optional<std::string> app = app_id;
    if (!app)
      if (auto v = text::env_var("ZOREL_APP_ID"); v && !v->empty()) app = std::move(v);
    std::optional<std::string> where = country;
    if (!where)
      if (auto v = text::env_var("ZOREL_PULSE_COUNTRY"); v && !v->empty()) where = std::move(v);
    client_ = PulseClient::create(env, std::move(edge), std::move(app), std::move(where), credentials);
    if (client_) {
      engine_log().info("ChatEngine: pulse telemetry enabled (environment={})",
                        quarnet_network::to_string(env));
    } else if (PulseClient::disabled_by_env()) {
      engine_log().info("ChatEngine: pulse telemetry disabled by ZOREL_DISABLE_PULSE");
    } else {
      engine_log().info(
          "ChatEngine: pulse telemetry disabled (DRAVIK_API_KEY / DRAVIK_API_SECRET not embedded at "
          "SDK build time)");
    }
  });
  return client_ ? &*client_ : nullptr;
}

}  // namespace zorel::pulse
