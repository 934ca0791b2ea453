#include "brain/learn.h"

#include <utility>
#include <vector>

#include <webview/log.h>

#include "brain/agent.h"
#include "brain/extract.h"
#include "brain/memory.h"
#include "brain/pattern.h"
#include "brain/prompt.h"
#include "brain/text.h"
#include "brain/turn.h"

namespace zorel_zorel_lib::brain {

namespace {

auto log() { return webview::logger("zorel_zorel_lib::brain::memory"); }

const Pattern& worth_learning_pattern() {
  static const Pattern p(
      "(?i)\\b(?:remember|forget|don't forget|from now on|call me|my\\s+(?:name|wife|husband|partner|kid|son|"
      "daughter|mom|dad|mother|father|sister|brother|friend|boss|dog|cat|job|work|team|company|project|birthday|"
      "address|favou?rite)|i\\s+(?:am|'m|live|work|study|like|love|prefer|hate|have|use|speak|need|want|don't|"
      "do not|can't|cannot|am not)|i(?:'|\u2019)m|actually,|no,\\s+(?:i|it|my))\\b",
      "valid regex");
  return p;
}

const Pattern& told_pattern() {
  static const Pattern p(
      "(?i)(?:^|[.!;:,]\\s*|\\b(?:please|pls|just|also|and|then|always|(?:can|could|would|will)\\s+you)\\s+)"
      "remember\\b(?:\\s+that)?[\\s:,-]*(.+)",
      "valid regex");
  return p;
}

bool has_alphanumeric(std::string_view s) {
  static const Pattern p("[\\p{Alphabetic}\\p{N}]", "valid regex");
  return p.search(s);
}

// The extraction call is greedy and short: it holds the turn lock.
GenerateSettings extraction_settings() {
  GenerateSettings s;
  s.temperature = 0.0f;
  s.max_new_tokens = 200;
  return s;
}

void emit(const webview::AppHandle& app, const char* event, const webview::Json& payload) {
  if (auto r = app.emit(event, payload); !r) log()->warn("could not emit {}: {}", event, r.error());
}

}  // namespace

std::optional<std::string> told_text(std::string_view message) {
  auto m = told_pattern().find(message);
  if (!m || m->groups.empty() || !m->groups[0]) return std::nullopt;
  auto [b, e] = *m->groups[0];
  std::string_view t = text::trim(message.substr(b, e - b));
  if (!has_alphanumeric(t)) return std::nullopt;
  return std::string(t);
}

bool worth_learning(std::string_view message) { return worth_learning_pattern().search(message); }

LearnGate learn_gate(std::string_view message, std::optional<std::string>* told) {
  if (auto t = told_text(message)) {
    if (told) *told = std::move(t);
    return LearnGate::Told;
  }
  return worth_learning(message) ? LearnGate::Learn : LearnGate::Skip;
}

void learn_after_turn(const webview::AppHandle& app, std::string message, std::string reply) {
  std::optional<std::string> told;
  if (learn_gate(message, &told) == LearnGate::Skip) return;
  app.spawn([app, message = std::move(message), reply = std::move(reply), told = std::move(told)] {
    learn_now(app, message, reply, told);
  });
}

void learn_now(const webview::AppHandle& app, const std::string& message, const std::string& reply,
               const std::optional<std::string>& told) {
  std::optional<rt::SemaphorePermit> permit;
  if (auto lock = app.state<TurnLock>()) permit = lock->acquire();
  auto store = app.state<MemoryStore>();
  if (!store) return;
  std::shared_ptr<AgentPort> agent;
  if (auto link = app.state<AgentLink>()) agent = link->get();

  std::vector<Op> ops;
  if (agent && agent->ready()) {
    auto messages = extraction_messages(message, reply, store->list());
    auto completion = agent->generate(messages, extraction_settings());
    if (completion) {
      ops = parse_ops(*completion);
    } else {
      log()->warn("memory extraction failed: {}", completion.error());
    }
  }

  if (told) {
    std::string body(text::take_chars(*told, kBodyLimit));
    bool model_saved = false;
    for (const auto& op : ops) model_saved = model_saved || std::holds_alternative<SaveOp>(op);
    if (!model_saved && clean(body)) {
      Fact fact;
      fact.description = std::string(text::take_chars(text::one_line(body), kDescriptionLimit));
      fact.name = slug_for(body);
      fact.kind = Kind::AboutMe;
      fact.body = std::move(body);
      ops.push_back(SaveOp{std::move(fact)});
    }
  }

  Applied applied = apply(*store, std::move(ops), told ? Source::Told : Source::Chat);
  if (!applied.changes.empty()) {
    std::string prompt = system_prompt_for(app, store->prompt_block(kPromptBudget));
    if (agent) agent->set_system_prompt(prompt);
    emit(app, "memory_changed", changed_payload(applied.changes));
  }
  if (applied.full) {
    webview::Json payload = webview::Json::object();
    payload["limit"] = applied.full->limit();
    emit(app, "memory_full", payload);
  }
}

}  // namespace zorel_zorel_lib::brain
