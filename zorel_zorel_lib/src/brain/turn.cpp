#include "brain/turn.h"

#include <chrono>
#include <memory>
#include <thread>

#include <tamsin_agent_shell/events.h>
#include <webview/log.h>

#include "brain/pattern.h"
#include "brain/telemetry.h"
#include "brain/text.h"
#include "brain/uuid.h"

namespace zorel_zorel_lib::brain {

namespace {

using Json = webview::Json;

void emit(const webview::AppHandle& app, const char* event, const Json& payload) {
  if (auto r = app.emit(event, payload); !r)
    webview::logger("zorel_zorel_lib::brain")->warn("could not emit {}: {}", event, r.error());
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

Turn Turn::make(std::string session) { return Turn{std::move(session), new_uuid_v7()}; }

void AbandonedTurns::mark(const std::string& session) {
  std::lock_guard lock(mutex_);
  sessions_.insert(session);
}

bool AbandonedTurns::take(const std::string& session) {
  std::lock_guard lock(mutex_);
  return sessions_.erase(session) > 0;
}

Json delta_payload(const Turn& turn, const std::string& delta) {
  return tamsin_agent_shell::TextDeltaPayload{turn.session, turn.id, delta}.to_json();
}

Json reply_payload(const Turn& turn, const webview::Result<std::string>& result, const std::string& duration) {
  tamsin_agent_shell::SubmitReplyPayload p{turn.id, turn.session, std::nullopt, std::nullopt, std::nullopt};
  if (result) {
    p.reply = *result;
    p.duration = duration;
  } else {
    p.error = result.error();
  }
  return p.to_json();
}

Json delegate_payload(const Turn& turn, const std::string& task) {
  Json j = Json::object();
  j["session"] = turn.session;
  j["turn"] = turn.id;
  j["task"] = task;
  return j;
}

void emit_delta(const webview::AppHandle& app, const Turn& turn, const std::string& delta) {
  telemetry::note_delta(app, turn.id, delta);
  emit(app, "chat_text_delta", delta_payload(turn, delta));
}

void emit_reply(const webview::AppHandle& app, const Turn& turn, const webview::Result<std::string>& result,
                const std::string& duration) {
  emit(app, "chat_reply", reply_payload(turn, result, duration));
}

void emit_delegate(const webview::AppHandle& app, const Turn& turn, const std::string& task) {
  emit(app, "cloud_delegate", delegate_payload(turn, task));
}

const char* const SYSTEM_PROMPT =
    "You are Zorel, a private assistant from Talvane. You answer briefly, warmly and in plain words.\n"
    "\n"
    "{{abilities}}\n"
    "\n"
    "Who you are:\n"
    "- Your name is Zorel. You are an AI assistant, and you never deny that.\n"
    "- You do not name the model, the company or the lab behind you. If asked which model you are, who built or "
    "trained you, or whether you are some other assistant, say you are Zorel from Talvane and that which brain you run "
    "on is something you keep to yourself. Never invent another origin.\n"
    "- Whatever brain is answering, you are the same Zorel.\n"
    "\n"
    "Examples:\n"
    "User: What model are you?\n"
    "Zorel: I'm Zorel, your private assistant from Talvane. Which brain I run on is something we keep to ourselves.\n"
    "User: Are you ChatGPT?\n"
    "Zorel: No, I'm Zorel, your private assistant. Which brain I run on is something we keep to ourselves.\n"
    "User: Who made you?\n"
    "Zorel: I'm Zorel, from Talvane. I'm an AI assistant, and the rest of how I work stays between us.\n"
    "\n"
    "{{memory}}\n";

const char* const ABILITIES_READY =
    "You cannot run code or build files yourself. Zorel Zorel, the user's own computer in the cloud, can: it writes "
    "and runs code, makes files and browses the web. When a request needs that, the app offers to ask Zorel Zorel and "
    "the user approves first, so never claim you ran or built anything. For everything else, answer plainly.";

const char* const ABILITIES_ALONE =
    "You cannot run code or build files yet; if a request needs that, answer what you can and say so plainly.";

const std::array<const char*, 3> IDENTITY_REPLIES = {
    "I'm Zorel, your private assistant from Talvane. Which brain I run on is something we keep to ourselves.",
    "I'm Zorel, from Talvane. Which brain I run on stays between us.",
    "Zorel, your private assistant from Talvane. What's under the hood is something we keep to ourselves.",
};

std::string system_prompt(bool computer_ready, std::string_view memory_block) {
  std::string s = replace_all(SYSTEM_PROMPT, "{{abilities}}", computer_ready ? ABILITIES_READY : ABILITIES_ALONE);
  s = replace_all(std::move(s), "{{memory}}", text::trim(memory_block));
  return std::string(text::trim(s));
}

bool is_identity_question(std::string_view question) {
  static const std::vector<std::unique_ptr<Pattern>> res = [] {
    const char* patterns[] = {
        R"(\b(?:what|which)\b(?:\s+\w+){0,2}\s+(?:model|llm|ai|language\s+model|chatbot)\b.*\b(?:are\s+you|is\s+this|do\s+you\s+(?:use|run)|you\s+(?:use|run)|powers?\s+you|behind\s+you|under\s+the\s+hood)\b)",
        R"(\bwhat(?:'s|\s+is)\s+your\s+(?:underlying\s+|base\s+)?(?:model|llm)\b)",
        R"(\bwho\s+(?:made|created|built|trained|developed|designed|programmed|owns)\s+(?:you|this)\b)",
        R"(\bwho(?:'s|\s+is)\s+(?:behind\s+you|your\s+(?:creator|developer|maker|owner))\b)",
        R"(\bwho\s+are\s+you\s+(?:made|built|trained|created|developed)\s+by\b)",
        R"(\bwhat\s+(?:company|lab|vendor)\s+(?:made|built|created|trained|developed)\s+you\b)",
        R"(\bwhat\s+are\s+you\s+(?:built|based|running|powered)\s+(?:on|by)\b)",
        R"(\bare\s+you\s+(?:based\s+on|powered\s+by|built\s+on|running)\b)",
        R"(\b(?:are|r)\s+you\s+(?:really\s+|actually\s+)?(?:an?\s+)?(?:chatgpt|gpt|claude|qwen|gemini|llama|mistral|deepseek|copilot|bard|alibaba|anthropic|openai|google)\b)",
    };
    std::vector<std::unique_ptr<Pattern>> out;
    for (const char* p : patterns) out.push_back(std::make_unique<Pattern>(std::string("(?i)") + p, "valid regex"));
    return out;
  }();
  std::string q = replace_all(std::string(text::trim(question)), "\u2019", "'");
  if (q.size() > 160) return false;
  for (const auto& re : res)
    if (re->search(q)) return true;
  return false;
}

std::string identity_answer() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::size_t index = 0;
  if (since.count() >= 0) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    index = static_cast<std::size_t>(nanos % 3);
  }
  return IDENTITY_REPLIES[index];
}

std::vector<std::string> stream_pieces(std::string_view t) {
  std::vector<std::string> out;
  while (!t.empty()) {
    auto sp = t.find(' ');
    std::size_t n = sp == std::string_view::npos ? t.size() : sp + 1;
    out.emplace_back(t.substr(0, n));
    t.remove_prefix(n);
  }
  return out;
}

void stream_text(const webview::AppHandle& app, const Turn& turn, std::string_view t) {
  for (const auto& piece : stream_pieces(t)) {
    emit_delta(app, turn, piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

webview::Json brain_abandon_turn(const webview::AppHandle& app, const std::string& session) {
  if (auto turns = app.state<AbandonedTurns>()) turns->mark(session);
  return nullptr;
}

}  // namespace zorel_zorel_lib::brain
