#include "delegate/mirror.h"

#include <algorithm>
#include <limits>

#include <webview/log.h>
#include <zorel_cloud_sdk/http.h>

#include "account/account.h"
#include "account/scope.h"
#include "flags/flags.h"
#include "net/services.h"
#include "state/states.h"

namespace zorel_zorel_lib::mirror {

namespace {

using json = nlohmann::json;
namespace http = zorel_cloud_sdk::http;

auto log() { return webview::logger("zorel_zorel_lib::mirror"); }

std::string delegations(const webview::AppHandle& app) {
  return net::services(app).jobs + "/v1/zorel-zorel/delegations";
}

http::Request authorised(std::string method, std::string url, const std::string& token) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  // Never logged: the HTTP layer keeps headers out of logs and error texts.
  req.headers.push_back("Authorization: Bearer " + token);
  req.timeout = std::chrono::seconds(15);
  return req;
}

CloudEvent event(const char* kind, const std::string& job_id) {
  CloudEvent e;
  e["kind"] = kind;
  e["job_id"] = job_id;
  return e;
}

CloudEvent failed(const std::string& job_id, const std::string& message) {
  auto e = event("failed", job_id);
  e["message"] = message;
  return e;
}

CloudEvent finished(const std::string& job_id, bool ok, std::chrono::steady_clock::time_point start) {
  auto e = event("finished", job_id);
  e["ok"] = ok;
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  e["secs"] = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  return e;
}

std::string text_of(const json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

webview::Result<void> dispatch_result(std::uint16_t status, const std::optional<std::string>& code) {
  switch (status) {
    case 200:
    case 202: return {};
    case 400: return webview::fail("This job can't be sent.");
    case 401: return webview::fail("Your session ended. Sign in again.");
    case 409:
      if (code == "turn_in_progress") return webview::fail("Your Zorel mirror is already working. Wait for it to finish.");
      if (code == "no_computer") return webview::fail("Your Zorel Zorel isn't set up yet.");
      break;
    case 503: return webview::fail("The Zorel mirror isn't available right now. Try again in a moment.");
    default: break;
  }
  return webview::fail("The cloud said no (" + std::to_string(status) + ").");
}

std::vector<CloudEvent> translate(const std::string& job_id, const json& e) {
  if (!e.is_object()) return {};
  auto type_it = e.find("type");
  if (type_it == e.end() || !type_it->is_string()) return {};
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "error") {
    std::string m = text_of(e, "message");
    std::string text;
    if (m == "canceled") {
      text = "Stopped.";
    } else if (m.find("(503)") != std::string::npos) {
      text = "The thinking service is busy right now. Try again shortly.";
    } else if (m.find("(401)") != std::string::npos || m.find("(403)") != std::string::npos) {
      text = "Your Zorel account session ended. Sign in again.";
    } else {
      text = "The Zorel mirror ran into a problem.";
    }
    return {failed(job_id, text)};
  }
  if (type == "result") {
    auto a = event("answer", job_id);
    a["text"] = text_of(e, "text");
    return {a};
  }
  if (type == "tool_call") {
    std::string name = text_of(e, "name");
    const char* label = "Working";
    if (name == "grep" || name == "search") label = "Searching";
    else if (name == "read_file") label = "Reading a file";
    else if (name == "edit_file") label = "Editing a file";
    else if (name == "create_file") label = "Writing a file";
    else if (name == "run_command") label = "Running it";
    else if (name == "list_directory") label = "Looking around";
    auto s = event("step", job_id);
    s["label"] = label;
    return {s};
  }
  if (type == "tool_result") {
    auto it = e.find("is_error");
    if (it != e.end() && it->is_boolean() && it->get<bool>()) return {event("step_failed", job_id)};
    return {};
  }
  if (type == "assistant_delta") {
    auto it = e.find("text");
    if (it == e.end() || !it->is_string()) return {};
    auto d = event("delta", job_id);
    d["text"] = it->get<std::string>() + "\n\n";
    return {d};
  }
  return {};
}

void emit(const webview::AppHandle& app, const CloudEvent& e) {
  if (auto r = app.emit("cloud_event", e); !r) log()->warn("could not emit {}: {}", "cloud_event", r.error());
}

std::chrono::steady_clock::duration backoff(const PollTiming& t, std::uint32_t failures) {
  std::uint32_t shift = std::min<std::uint32_t>(failures, 16);
  auto base = t.interval.count();
  using Rep = decltype(base);
  if (base > 0 && base > std::numeric_limits<Rep>::max() >> shift) return t.max_interval;
  auto wait = std::chrono::steady_clock::duration(base << shift);
  return std::min(wait, t.max_interval);
}

PollEnd poll_turn(const PollTiming& timing, const std::string& events_url, const std::string& token,
                  const std::string& job_id, const Sink& sink, const rt::CancelToken& abort) {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t cursor = -1;
  std::uint32_t failures = 0;
  bool failing = false;
  std::chrono::steady_clock::time_point first_failure{};
  bool offline = false;
  for (;;) {
    if (abort.wait_for(backoff(timing, failures))) return PollEnd::Aborted;
    auto reply = http::send(authorised("GET", events_url + "?after=" + std::to_string(cursor), token));
    if (abort.is_cancelled()) return PollEnd::Aborted;
    json body;
    bool failure = !reply || reply->status >= 500;
    if (!failure && reply->status == 200) {
      body = json::parse(reply->body, nullptr, false);
      failure = body.is_discarded();
    }
    if (!failure && reply->status != 200) {
      if (reply->status == 401) {
        sink(failed(job_id, "Your session ended. Sign in again."));
        sink(finished(job_id, false, start));
        return PollEnd::SignedOut;
      }
      sink(failed(job_id, reply->status == 404 ? "The cloud lost track of this job."
                                               : "The cloud said no (" + std::to_string(reply->status) + ")."));
      sink(finished(job_id, false, start));
      return PollEnd::Failed;
    }
    if (failure) {
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      auto now = std::chrono::steady_clock::now();
      if (!failing) {
        failing = true;
        first_failure = now;
      }
      if (!offline && now - first_failure >= timing.offline_after) {
        offline = true;
        auto c = event("connection", job_id);
        c["online"] = false;
        sink(c);
      }
      if (now - first_failure >= timing.give_up_after) {
        sink(failed(job_id, "Lost the connection for too long. The job may still have finished on your Zorel Zorel."));
        sink(finished(job_id, false, start));
        return PollEnd::Failed;
      }
      continue;
    }
    failing = false;
    failures = 0;
    if (offline) {
      offline = false;
      auto c = event("connection", job_id);
      c["online"] = true;
      sink(c);
    }
    if (body.is_object()) {
      if (auto ev = body.find("events"); ev != body.end() && ev->is_array()) {
        for (const auto& e : *ev) {
          if (e.is_object())
            if (auto seq = e.find("seq"); seq != e.end() && seq->is_number_integer() &&
                                          !(seq->is_number_unsigned() &&
                                            seq->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
              cursor = std::max(cursor, seq->get<std::int64_t>());
          for (const auto& out : translate(job_id, e)) sink(out);
        }
      }
      if (auto done = body.find("done"); done != body.end() && done->is_boolean() && done->get<bool>()) {
        auto state = body.find("state");
        bool ok = state != body.end() && state->is_string() && state->get<std::string>() == "succeeded";
        sink(finished(job_id, ok, start));
        return PollEnd::Done;
      }
    }
  }
}

std::optional<std::string> refresh_status(const webview::AppHandle& app) {
  auto account = account::signed_in(app);
  if (!account) return std::nullopt;
  auto reply = http::send(authorised("GET", net::services(app).jobs + "/v1/zorel-zorel/status", account->access_token));
  if (!reply) {
    log()->warn("computer status: request failed: {}", reply.error());
    return std::nullopt;
  }
  if (reply->status == 401) {
    account::expire(app);
    return std::nullopt;
  }
  if (!reply->success()) {
    log()->warn("computer status: server answered {}", reply->status_text());
    return std::nullopt;
  }
  json body;
  try {
    body = json::parse(reply->body);
  } catch (const std::exception& e) {
    log()->warn("computer status: unreadable answer: {}", e.what());
    return std::nullopt;
  }
  std::string status = "none";
  if (body.is_object())
    if (auto c = body.find("computer"); c != body.end() && c->is_string() && c->get<std::string>() == "ready")
      status = "ready";
  flags::update(app, account->email, flags::Change{std::nullopt, status});
  return status;
}

webview::Result<json> cloud_dispatch(const webview::AppHandle& app, const json& payload) {
  auto account = account::signed_in(app);
  if (!account) return webview::fail("Sign in to use your Zorel mirror.");
  const json& snippets = payload["context_snippets"];
  if (!snippets.is_array() || snippets.size() > 5) return webview::fail("This job can't be sent.");
  std::string job_id = payload["job_id"].get<std::string>();
  OrderedJson body;
  body["job_id"] = job_id;
  body["task"] = payload["task"];
  body["context_snippets"] = snippets;
  auto req = authorised("POST", delegations(app), account->access_token);
  req.headers.push_back("Content-Type: application/json");
  req.body = body.dump();
  auto reply = http::send(req);
  if (!reply) return webview::fail("Couldn't reach the cloud. Check your connection.");
  if (reply->status == 200 || reply->status == 202) {
    auto state = app.state<CloudState>();
    if (!state) return nullptr;
    std::string events_url = delegations(app) + "/" + job_id + "/events";
    std::optional<RunningJob> replaced;
    {
      std::lock_guard lock(state->mutex);
      auto now = account::signed_in(app);
      if (!now || now->access_token != account->access_token) return nullptr;
      rt::CancelToken abort;
      PollTiming timing;
      if (auto t = app.state<PollTimingSetting>()) timing = t->timing;
      std::string token = account->access_token;
      app.spawn([app, timing, events_url, token, job_id, abort, state] {
        PollEnd end = poll_turn(timing, events_url, token, job_id, [&app](const CloudEvent& e) { emit(app, e); }, abort);
        if (end == PollEnd::Aborted) return;
        {
          std::lock_guard lock(state->mutex);
          if (state->running && state->running->job_id == job_id) state->running.reset();
        }
        if (end == PollEnd::SignedOut) account::expire(app);
      });
      replaced = std::exchange(state->running, RunningJob{job_id, abort});
    }
    if (replaced) replaced->abort.cancel();
    return nullptr;
  }
  std::optional<std::string> code;
  json answer = json::parse(reply->body, nullptr, false);
  if (answer.is_object())
    if (auto e = answer.find("error"); e != answer.end() && e->is_string()) code = e->get<std::string>();
  if (reply->status == 401) account::expire(app);
  auto status = static_cast<std::uint16_t>(std::clamp<long>(reply->status, 0, 65535));
  WEBVIEW_TRY(dispatch_result(status, code));
  return nullptr;
}

webview::Result<json> cloud_cancel(const webview::AppHandle& app) {
  std::optional<std::string> job_id;
  if (auto state = app.state<CloudState>()) {
    std::lock_guard lock(state->mutex);
    if (state->running) job_id = state->running->job_id;
  }
  if (!job_id) return nullptr;
  auto account = account::signed_in(app);
  if (!account) return webview::fail("Couldn't stop it. Try again.");
  auto reply = http::send(authorised("POST", delegations(app) + "/" + *job_id + "/cancel", account->access_token));
  if (!reply) return webview::fail("Couldn't reach the cloud. Check your connection.");
  if (!reply->success()) return webview::fail("Couldn't stop it. Try again.");
  return nullptr;
}

json cloud_status(const webview::AppHandle& app) {
  if (auto s = refresh_status(app)) return *s;
  return flags::computer_ready(app) ? "ready" : "none";
}

json cloud_health(const webview::AppHandle& app) {
  http::Request req;
  req.url = net::services(app).jobs + "/health";
  req.timeout = std::chrono::seconds(5);
  auto reply = http::send(req);
  bool up = reply && reply->success();
  return json{{"configured", true}, {"reachable", up}, {"ready", up}};
}

}  // namespace zorel_zorel_lib::mirror
