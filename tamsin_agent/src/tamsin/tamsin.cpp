#include "tamsin_agent/tamsin.h"

#include <cstdio>
#include <thread>
#include <utility>

#include <rt/oneshot.h>
#include <rt/select.h>
#include <webview/log.h>

#include "tamsin_agent/text.h"

namespace tamsin_agent {

namespace {

auto log() { return webview::logger("tamsin_agent::tamsin"); }

// A tool name inside double quotes, with quotes, backslashes and control
// characters escaped by a backslash.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

AgentConfig AgentConfig::validated(std::uint64_t max_tool_output, std::uint8_t max_tool_rounds) {
  AgentConfig c;
  c.max_tool_output = max_tool_output == 0 ? 1 : max_tool_output;
  c.max_tool_rounds = max_tool_rounds == 0 ? 1 : (max_tool_rounds > 24 ? 24 : max_tool_rounds);
  return c;
}

webview::Result<std::string> RejectingExecutor::execute(const ToolCall& call) {
  return webview::fail("no executor is registered for tool " + quoted_name(call.name));
}

std::optional<zorel::InferenceError> chunk_error(const zorel::StreamChunk& chunk) {
  if (!chunk.finish_reason || !chunk.finish_reason->starts_with("error")) return std::nullopt;
  std::string_view rest = *chunk.finish_reason;
  while (rest.starts_with("error:")) rest.remove_prefix(6);
  return zorel::InferenceError{zorel::InferenceError::InferenceFailed{std::string(text::trim(rest))}};
}

std::optional<TextStream::Item> TextStream::next() {
  while (!done_) {
    auto chunk = chunks_.recv();
    if (!chunk) {
      done_ = true;
      break;
    }
    if (chunk->done) {
      done_ = true;
      if (auto e = chunk_error(*chunk)) return Item(tl::unexpected(std::move(*e)));
      break;
    }
    if (!chunk->delta.empty()) return Item(std::move(chunk->delta));
  }
  return std::nullopt;
}

Tamsin::Tamsin(std::unique_ptr<EventSink> sink, std::shared_ptr<zorel::ChatEngine> engine)
    : engine_(std::move(engine)), sink_(std::move(sink)), config_(AgentConfig::validated(10000, 8)) {}

std::shared_ptr<Tamsin> Tamsin::with_sink(std::unique_ptr<EventSink> sink, std::shared_ptr<zorel::ChatEngine> engine) {
  if (!engine) engine = zorel::ChatEngine::with_app_id(std::nullopt);
  return std::shared_ptr<Tamsin>(new Tamsin(std::move(sink), std::move(engine)));
}

zorel::InferenceResult<std::chrono::nanoseconds> Tamsin::load(zorel::GgufModelConfig preset,
                                                              std::optional<std::string> system_prompt,
                                                              std::optional<zorel::SamplingConfig> sampling,
                                                              std::optional<rt::CancelToken> abort) {
  const std::string name = preset.display_name;
  log()->info("tamsin: loading model {}", name);
  sink_->status_changed(zorel::EngineStatus::Loading, name, std::nullopt);

  using Outcome = zorel::InferenceResult<std::chrono::nanoseconds>;
  Outcome outcome = tl::unexpected(zorel::InferenceError{zorel::InferenceError::Cancelled{}});
  if (!abort) {
    outcome = engine_->load_gguf_model(std::move(preset), std::move(sampling), std::move(system_prompt));
  } else {
    // The engine's load cannot be interrupted: it runs on a thread of its
    // own, and an abort stops the waiting here. An abandoned load announces
    // nothing.
    auto [tx, rx] = rt::oneshot<std::shared_ptr<Outcome>>();
    std::thread([engine = engine_, preset = std::move(preset), sampling = std::move(sampling),
                 system_prompt = std::move(system_prompt), tx = std::move(tx)]() mutable {
      (void)tx.send(std::make_shared<Outcome>(
          engine->load_gguf_model(std::move(preset), std::move(sampling), std::move(system_prompt))));
    }).detach();
    bool finished = false;
    rt::Select sel;
    sel.recv(rx, [&](std::optional<std::shared_ptr<Outcome>> r) {
         finished = true;
         if (r && *r) outcome = std::move(**r);
       })
        .cancelled(*abort, [] {});
    sel.wait();
    if (!finished) return outcome;
  }
  if (outcome) {
    log()->info("tamsin: loaded {} in {}", name, zorel::format_duration(*outcome));
    sink_->status_changed(zorel::EngineStatus::Ready, name, std::nullopt);
  } else {
    std::string error = outcome.error().message();
    log()->error("tamsin: failed to load {}: {}", name, error);
    sink_->status_changed(zorel::EngineStatus::Error, name, error);
  }
  return outcome;
}

void Tamsin::unload() {
  auto name = engine_->unload_model();
  if (name) log()->info("tamsin: unloaded {}", *name);
  sink_->status_changed(zorel::EngineStatus::Unloaded, name, std::nullopt);
}

zorel::EngineInfo Tamsin::info() { return engine_->info(); }

std::vector<zorel::ChatMessage> Tamsin::history() { return engine_->history(); }

std::uint64_t Tamsin::clear_history() {
  std::uint64_t n = engine_->clear_history();
  {
    std::lock_guard lock(names_mutex_);
    names_.clear();
  }
  log()->info("tamsin: cleared {} messages", n);
  return n;
}

void Tamsin::restore_history(const std::vector<zorel::ChatMessage>& messages) {
  clear_history();
  for (const auto& m : messages) engine_->push_history(m);
  log()->info("tamsin: restored {} messages", messages.size());
}

zorel::InferenceResult<TextStream> Tamsin::stream(std::string prompt) {
  auto rx = engine_->stream_message(std::move(prompt));
  if (!rx) return tl::unexpected(std::move(rx.error()));
  return TextStream(std::move(*rx));
}

zorel::InferenceResult<std::string> Tamsin::generate(const std::vector<zorel::ChatMessage>& messages,
                                                     std::optional<zorel::SamplingConfig> settings) {
  auto answer = engine_->generate(messages, settings);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return std::move(answer->text);
}

bool Tamsin::ready() { return info().status == zorel::EngineStatus::Ready; }

void Tamsin::set_system_prompt(const std::string& prompt) { engine_->set_system_prompt(prompt); }

}  // namespace tamsin_agent
