// The client of the cloud-computer job service: sending a job, following it
// by polling its events (each becomes a "cloud_event" for the page), asking
// it to stop, and the computer's status and the service's health.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rt/cancel.h>
#include <webview/app.h>
#include <webview/result.h>

namespace zorel_zorel_lib::mirror {

using OrderedJson = nlohmann::ordered_json;

struct PollTiming {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(2);
  std::chrono::steady_clock::duration max_interval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration offline_after = std::chrono::seconds(10);
  std::chrono::steady_clock::duration give_up_after = std::chrono::seconds(2400);
};

enum class PollEnd { Done, SignedOut, Failed, Aborted };

// A "cloud_event" payload: "kind", "job_id", then the kind's own keys.
using CloudEvent = OrderedJson;
using Sink = std::function<void(const CloudEvent&)>;

// Success, or the user-facing text for a refused dispatch.
[[nodiscard]] webview::Result<void> dispatch_result(std::uint16_t status, const std::optional<std::string>& code);
std::vector<CloudEvent> translate(const std::string& job_id, const nlohmann::json& event);
void emit(const webview::AppHandle& app, const CloudEvent& event);
// The wait before the next poll after `failures` failures in a row.
std::chrono::steady_clock::duration backoff(const PollTiming& timing, std::uint32_t failures);
// Follows a job until the service says it is done, refuses, or stays away
// for too long; an aborted token ends it at once with nothing more sent.
PollEnd poll_turn(const PollTiming& timing, const std::string& events_url, const std::string& token,
                  const std::string& job_id, const Sink& sink, const rt::CancelToken& abort);
// "ready" or "none", or nothing when the service could not tell.
std::optional<std::string> refresh_status(const webview::AppHandle& app);

// The commands.
[[nodiscard]] webview::Result<nlohmann::json> cloud_dispatch(const webview::AppHandle& app,
                                                             const nlohmann::json& payload);
[[nodiscard]] webview::Result<nlohmann::json> cloud_cancel(const webview::AppHandle& app);
nlohmann::json cloud_status(const webview::AppHandle& app);
nlohmann::json cloud_health(const webview::AppHandle& app);

// The poll timing of the event tasks; tests may shorten it.
struct PollTimingSetting {
  PollTiming timing;
};

}  // namespace zorel_zorel_lib::mirror
