#include "brain/cloud.h"

#include <nlohmann/json.hpp>
#include <zorel_cloud_sdk/sse.h>

#include "brain/scrubber.h"
#include "brain/text.h"
#include "delegate/delegate.h"
#include <cstdio>
#include <webview/log.h>
#include <zorel_cloud_sdk/http.h>
#include "account/files.h"
#include "account/scope.h"
#include "account/settings.h"
#include "brain/learn.h"
#include "brain/memory.h"
#include "brain/prompt.h"
#include "brain/route.h"
#include "brain/pattern.h"
#include "brain/sessions.h"
#include "brain/telemetry.h"
#include "flags/flags.h"
#include "net/services.h"

namespace zorel_zorel_lib::brain::cloud {

namespace {

using json = nlohmann::json;

const json* at(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  if (!j.contains(p)) return nullptr;
  return &j.at(p);
}

}  // namespace

SseDelta sse_delta(std::string_view line) {
  SseDelta out;
  line = text::trim(line);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return out;
  std::string_view payload = text::trim(line.substr(5));
  if (payload == "[DONE]") {
    out.kind = SseDelta::Kind::Done;
    return out;
  }
  json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded()) return out;
  try {
    if (const json* calls = at(j, "/choices/0/delta/tool_calls"); calls && calls->is_array() && !calls->empty()) {
      out.kind = SseDelta::Kind::ToolPieces;
      std::uint64_t position = 0;
      for (const auto& c : *calls) {
        ToolPiece piece;
        piece.index = position++;
        if (c.is_object()) {
          if (auto it = c.find("index"); it != c.end() && it->is_number_unsigned())
            piece.index = it->get<std::uint64_t>();
          if (const json* name = at(c, "/function/name"); name && name->is_string())
            piece.name = name->get<std::string>();
          if (const json* args = at(c, "/function/arguments"); args && args->is_string())
            piece.arguments = args->get<std::string>();
        }
        out.pieces.push_back(std::move(piece));
      }
      return out;
    }
    if (const json* content = at(j, "/choices/0/delta/content");
        content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      out.kind = SseDelta::Kind::Text;
      out.text = content->get<std::string>();
      return out;
    }
    if (const json* reason = at(j, "/choices/0/finish_reason"); reason && !reason->is_null())
      out.kind = SseDelta::Kind::Finished;
  } catch (const std::exception&) {
    // A pointer step through a value of the wrong kind: the line means nothing.
    out = SseDelta{};
  }
  return out;
}

void StreamedCalls::push(const std::vector<ToolPiece>& pieces) {
  for (const auto& p : pieces) {
    auto& call = calls_[p.index];
    if (p.name) call.name += *p.name;
    call.arguments += p.arguments;
  }
}

std::optional<std::string> StreamedCalls::delegate_task() const {
  for (const auto& [index, call] : calls_) {
    if (call.name != "delegate") continue;
    auto task = delegate::parse_task(call.arguments);
    if (task) return std::move(*task);
  }
  return std::nullopt;
}

struct StreamReader::State {
  std::function<void(const std::string&)> on_delta;
  zorel_cloud_sdk::SseLines lines;
  Scrubber scrubber;
  StreamedCalls calls;
  bool finished = false;
};

StreamReader::StreamReader(std::function<void(const std::string&)> on_delta) : state_(std::make_unique<State>()) {
  state_->on_delta = std::move(on_delta);
}

StreamReader::~StreamReader() = default;

bool StreamReader::push(std::string_view bytes) {
  State& s = *state_;
  return s.lines.push(bytes, [&s](std::string_view line) {
    SseDelta d = sse_delta(line);
    switch (d.kind) {
      case SseDelta::Kind::Text: {
        std::string shown = s.scrubber.push(d.text);
        if (!shown.empty()) s.on_delta(shown);
        break;
      }
      case SseDelta::Kind::ToolPieces: s.calls.push(d.pieces); break;
      case SseDelta::Kind::Finished: s.finished = true; break;
      case SseDelta::Kind::Done: return false;
      case SseDelta::Kind::Ignore: break;
    }
    return true;
  });
}

StreamResult StreamReader::finish() {
  State& s = *state_;
  StreamResult out;
  out.finished = s.finished;
  out.delegate = s.calls.delegate_task();
  if (out.delegate) return out;
  std::string pending = s.scrubber.take_pending();
  if (!pending.empty()) {
    std::string shown = s.scrubber.finish_sentence(pending);
    if (!shown.empty()) s.on_delta(shown);
  }
  out.answer = std::string(text::trim(s.scrubber.kept()));
  return out;
}

}  // namespace zorel_zorel_lib::brain::cloud

// ---- the ask




namespace zorel_zorel_lib::brain::cloud {

namespace {

auto log() { return webview::logger("zorel_zorel_lib::brain::cloud"); }

constexpr const char* kUnreachable = "Couldn't reach Talvane. Check your connection.";

std::string pointer_text(const json& j, const char* pointer) {
  const json* v = j.is_object() ? at(j, pointer) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "-";
}

}  // namespace

const char* const DELEGATE_INSTRUCTIONS =
    "If the user's latest message needs a real computer: running, testing or profiling code, cloning a repository "
    "and running its tests, installing software (a package, a tool such as ripgrep), writing a script and running "
    "it to produce a file (passwords, reports, renamed photos), creating or changing files on disk, downloading a "
    "file or a link and working on its contents, or browsing the web. A request to report a result you could only "
    "get by running something (what fails, the timing, the average of a column) counts, however it is phrased. "
    "Explaining, writing prose, translating, calculating and general knowledge do not, call the delegate tool with "
    "the task instead of answering, using the earlier messages to fill in what \"that\" or \"it\" means. If the "
    "user asks you to delegate or hand something off, call the tool, taking the task from the earlier messages. "
    "Otherwise answer as you normally would, and never mention the delegate tool.";

std::string generic_ask_error() { return "The cloud brain couldn't answer. Try again."; }

nlohmann::ordered_json request_body(const std::vector<nlohmann::ordered_json>& messages, bool delegate) {
  nlohmann::ordered_json body;
  body["model"] = CLOUD_MODEL;
  body["messages"] = messages;
  body["stream"] = true;
  if (delegate) {
    body["tools"] = nlohmann::ordered_json::array({delegate::openai_tool()});
    body["tool_choice"] = "auto";
  }
  return body;
}

AskOutcome ask_cloud(const webview::AppHandle& app, const Turn& turn, const CloudBrain& brain,
                     const std::vector<nlohmann::ordered_json>& messages, bool delegate) {
  StreamReader reader([&](const std::string& piece) { emit_delta(app, turn, piece); });
  bool streamed = false;
  zorel_cloud_sdk::http::Request req;
  req.method = "POST";
  req.url = net::services(app).cloud + "/v1/chat/completions";
  // The key is a secret: the HTTP layer never logs headers.
  req.headers = {"Authorization: Bearer " + brain.key, "Content-Type: application/json", "Accept: text/event-stream"};
  req.body = request_body(messages, delegate).dump();
  req.timeout = std::chrono::seconds(90);
  req.on_data = [&](std::string_view bytes) {
    streamed = true;
    return reader.push(bytes);
  };
  auto reply = zorel_cloud_sdk::http::send(req);
  if (!reply && !streamed) return {AskOutcome::Kind::Failed, kUnreachable};
  if (reply && !reply->success()) {
    json body = json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    std::string code = pointer_text(body, "/error/code");
    log()->warn("cloud brain: {}, code={}, message={}", reply->status_text(), code,
                pointer_text(body, "/error/message"));
    if (reply->status == 401 || reply->status == 403)
      return {AskOutcome::Kind::Failed, "The cloud brain was turned off. Reconnect it in Settings."};
    if (reply->status == 429) return {AskOutcome::Kind::Failed, "The cloud brain is busy. Try again in a moment."};
    if (reply->status == 503 && code == "model_not_loaded") return {AskOutcome::Kind::ModelNotLoaded, {}};
    return {AskOutcome::Kind::Failed, generic_ask_error()};
  }
  // A 2xx stream that ended, was cut, ran out of time or said "[DONE]".
  StreamResult out = reader.finish();
  if (out.delegate) return {AskOutcome::Kind::Delegate, *out.delegate};
  if (out.answer.empty())
    return {AskOutcome::Kind::Failed, out.finished ? "The cloud brain sent an empty answer." : generic_ask_error()};
  if (!out.finished) log()->warn("cloud brain: the stream ended early; keeping the partial answer");
  return {AskOutcome::Kind::Answer, out.answer};
}

zorel_cloud_sdk::ConsoleResult<void> repair(const webview::AppHandle& app, const CloudBrain& brain) {
  auto account = account::signed_in(app);
  if (!account) return tl::unexpected(zorel_cloud_sdk::ZorelError::unauthorized());
  auto c = console(app, std::make_shared<zorel_cloud_sdk::HttpClient>(), account->access_token, brain.org_id);
  auto view = c.show_app(brain.app_id);
  if (!view) return tl::unexpected(view.error());
  auto models = needs_models(view->cloud_models);
  if (!models) return {};
  return c.set_cloud_models(brain.app_id, *models);
}

AskOutcome ask_with_repair(const webview::AppHandle& app, const Turn& turn, const CloudBrain& brain,
                           const std::vector<nlohmann::ordered_json>& messages, bool delegate) {
  AskOutcome first = ask_cloud(app, turn, brain, messages, delegate);
  if (first.kind != AskOutcome::Kind::ModelNotLoaded) return first;
  if (auto fixed = repair(app, brain); !fixed)
    log()->warn("cloud brain: could not enable {}: {}", CLOUD_MODEL, fixed.error().message());
  AskOutcome second = ask_cloud(app, turn, brain, messages, delegate);
  if (second.kind == AskOutcome::Kind::ModelNotLoaded) return {AskOutcome::Kind::Failed, generic_ask_error()};
  return second;
}

std::string duration_text(std::chrono::steady_clock::duration elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  float value = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(value));
  return buf;
}

void finish_turn(const webview::AppHandle& app, const Turn& turn, const webview::Result<std::string>& outcome,
                 const std::string& session, const std::string& message, std::chrono::steady_clock::time_point start,
                 bool record_question) {
  std::string duration = duration_text(std::chrono::steady_clock::now() - start);
  if (outcome) {
    if (settings::current(app).cloud_memory) learn_after_turn(app, message, *outcome);
    if (auto store = app.state<Conversations>()) {
      auto written = record_question ? store->record(session, message, *outcome, duration, Brain::Cloud)
                                     : store->record_reply(session, *outcome, duration, Brain::Cloud);
      if (written) {
        announce_trim(app, *written, store->limit());
      } else {
        log()->warn("could not save the conversation: {}", written.error());
      }
    }
  }
  emit_reply(app, turn, outcome, duration);
}

webview::Result<nlohmann::json> brain_cloud_ask(const webview::AppHandle& app, const std::string& message,
                                                bool delegate) {
  std::string trimmed(text::trim(message));
  if (trimmed.empty()) return webview::fail("Type a question first.");
  if (!settings::load(app, "account.json")) return webview::fail("Sign in to your Zorel account to use the cloud brain.");
  auto brain = load_brain(app);
  if (!brain) return webview::fail("Give Zorel a brain first.");
  std::string session;
  std::vector<ChatMessage> context;
  if (auto store = app.state<Conversations>()) std::tie(session, context) = store->context(20);
  bool identity = is_identity_question(trimmed);
  bool use_tool = delegate && flags::zorel_zorel_ready(app) && !route::refusal().search(trimmed);
  std::string memory;
  if (settings::current(app).cloud_memory)
    if (auto notes = app.state<MemoryStore>()) memory = notes->prompt_block(1500);
  std::string system = system_prompt_for(app, memory);
  if (use_tool) system += std::string("\n\n") + DELEGATE_INSTRUCTIONS;
  std::vector<nlohmann::ordered_json> messages;
  messages.push_back(to_json(ChatMessage{ChatRole::System, system}));
  for (const auto& m : context) messages.push_back(to_json(m));
  messages.push_back(to_json(ChatMessage{ChatRole::User, trimmed}));

  app.spawn([app, session, brain = *brain, messages = std::move(messages), trimmed, identity, use_tool] {
    Turn turn = Turn::make(session);
    auto start = std::chrono::steady_clock::now();
    webview::Result<std::string> outcome;
    if (identity) {
      std::string reply = identity_answer();
      stream_text(app, turn, reply);
      outcome = reply;
    } else {
      telemetry::begin(app, turn.id, Brain::Cloud);
      AskOutcome asked = ask_with_repair(app, turn, brain, messages, use_tool);
      telemetry::finish(app, turn.id, asked.kind != AskOutcome::Kind::Failed);
      if (asked.kind == AskOutcome::Kind::Delegate) {
        emit_delegate(app, turn, asked.text);
        return;
      }
      if (asked.kind == AskOutcome::Kind::Answer) {
        outcome = asked.text;
      } else {
        outcome = webview::fail(asked.text);
      }
    }
    finish_turn(app, turn, outcome, session, trimmed, start, true);
  });
  return nullptr;
}

}  // namespace zorel_zorel_lib::brain::cloud
