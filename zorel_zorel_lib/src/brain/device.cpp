#include "brain/device.h"

#include <array>
#include <cstdlib>
#include <thread>
#include <utility>

#include <rt/cancel.h>
#include <rt/oneshot.h>
#include <rt/select.h>
#include <webview/log.h>

#include "brain/cloud.h"
#include "brain/learn.h"
#include "brain/memory.h"
#include "brain/prompt.h"
#include "brain/scrubber.h"
#include "brain/sessions.h"
#include "brain/tamsin_port.h"
#include "brain/telemetry.h"
#include "brain/text.h"
#include "brain/turn.h"

#ifndef ZOREL_SECOND_MODEL_PUBLISHER
#define ZOREL_SECOND_MODEL_PUBLISHER "TheBloke"
#endif

namespace zorel_zorel_lib::brain::device {

namespace {

auto log() { return webview::logger("zorel_zorel_lib::brain::device"); }

// The publisher of every row but the last is the standard preset's.
std::string first_publisher() {
  std::string id = zorel::GgufModelConfig::qwen25_1_5b().model_id;
  return id.substr(0, id.find('/'));
}

struct SizeRow {
  bool second_publisher;
  const char* repository;
  std::uint64_t bytes;
};

constexpr std::array<SizeRow, 14> kModelSizes = {{
    {false, "Qwen2.5-0.5B-Instruct-GGUF", 397808192},
    {false, "Qwen2.5-1.5B-Instruct-GGUF", 986048768},
    {false, "Qwen2.5-3B-Instruct-GGUF", 1929903264},
    {false, "Qwen_Qwen3-0.6B-GGUF", 484220320},
    {false, "Qwen_Qwen3-1.7B-GGUF", 1282439584},
    {false, "Qwen_Qwen3-4B-GGUF", 2497280960},
    {false, "Qwen_Qwen3-8B-GGUF", 5027784224},
    {false, "Qwen_Qwen3-14B-GGUF", 9001753632},
    {false, "Qwen_Qwen3-32B-GGUF", 19762149696},
    {false, "Qwen_Qwen3-4B-Instruct-2507-GGUF", 2497280736},
    {false, "Qwen_Qwen3-4B-Thinking-2507-GGUF", 2497280736},
    {false, "Qwen_Qwen3-30B-A3B-Instruct-2507-GGUF", 18632183808},
    {false, "Qwen2.5-Coder-7B-Instruct-GGUF", 4683074336},
    {true, "deepseek-coder-6.7B-instruct-GGUF", 4083015904},
}};

// Whole seconds plus the nanosecond part, in single precision, one decimal.
std::string duration_of(std::chrono::steady_clock::time_point start) {
  return cloud::duration_text(std::chrono::steady_clock::now() - start);
}

std::vector<zorel::ChatMessage> engine_messages(const std::vector<ChatMessage>& context) {
  return to_engine(context);
}

// The answering step: the outcome is the answer text or the error text.
webview::Result<std::string> answer(const webview::AppHandle& app, Tamsin& agent, const Turn& turn,
                                    const std::string& question, const std::vector<ChatMessage>& context) {
  if (is_identity_question(question)) {
    std::string reply = identity_answer();
    stream_text(app, turn, reply);
    return reply;
  }
  agent.restore_history(engine_messages(context));
  telemetry::begin(app, turn.id, Brain::Device);
  auto stream = agent.stream(question);
  if (!stream) return webview::fail(stream.error().message());
  Scrubber scrubber;
  while (auto item = stream->next()) {
    // Text already released stays shown; the turn ends with the error.
    if (!*item) return webview::fail(item->error().message());
    std::string shown = scrubber.push(**item);
    if (!shown.empty()) emit_delta(app, turn, shown);
  }
  std::string pending = scrubber.take_pending();
  if (!pending.empty()) {
    std::string shown = scrubber.finish_sentence(pending);
    if (!shown.empty()) emit_delta(app, turn, shown);
  }
  return std::string(text::trim(scrubber.kept()));
}

bool has_part_file(const fs::path& blobs) {
  std::error_code ec;
  fs::directory_iterator it(blobs, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (name.extension() == ".part") return true;
  }
  return false;
}

}  // namespace

// ---- the device turn.

std::uint64_t TurnOrder::ticket() {
  std::lock_guard lock(mutex_);
  return next_++;
}

std::optional<rt::SemaphorePermit> TurnOrder::queue(std::uint64_t ticket, TurnLock* turn_lock) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return serving_ == ticket; });
  lock.unlock();
  // The semaphore serves in arrival order: the next ticket may queue once
  // this one is in line, that is once it holds the permit.
  std::optional<rt::SemaphorePermit> permit;
  if (turn_lock) permit = turn_lock->acquire();
  lock.lock();
  ++serving_;
  cv_.notify_all();
  return permit;
}

webview::Result<webview::Json> local_ask(const webview::AppHandle& app, const std::string& message) {
  std::string question(text::trim(message));
  if (question.empty()) return webview::fail("Type a question first.");
  auto agent = agent_of(app);
  if (!agent || agent->info().status != zorel::EngineStatus::Ready)
    return webview::fail("Zorel is still getting ready on this device.");
  std::optional<std::uint64_t> ticket;
  if (auto order = app.state<TurnOrder>()) ticket = order->ticket();
  app.spawn([app, agent, question = std::move(question), ticket] { answer_turn(app, agent, question, ticket); });
  return nullptr;
}

void answer_turn(const webview::AppHandle& app, const std::shared_ptr<Tamsin>& agent, const std::string& question,
                 std::optional<std::uint64_t> ticket) {
  std::optional<rt::SemaphorePermit> permit;
  auto lock = app.state<TurnLock>();
  if (auto order = app.state<TurnOrder>(); order && ticket) {
    permit = order->queue(*ticket, lock.get());
  } else if (lock) {
    permit = lock->acquire();
  }
  auto store = app.state<Conversations>();
  std::string session;
  std::vector<ChatMessage> context;
  if (store) std::tie(session, context) = store->context(40);
  Turn turn = Turn::make(session);
  const auto start = std::chrono::steady_clock::now();

  webview::Result<std::string> outcome = answer(app, *agent, turn, question, context);

  const std::string duration = duration_of(start);
  telemetry::finish(app, turn.id, outcome.has_value());
  if (auto abandoned = app.state<AbandonedTurns>(); abandoned && abandoned->take(session)) {
    log()->info("device turn handed to Zorel Zorel; dropping its answer");
    return;
  }
  if (!outcome) {
    log()->warn("on-device answer failed: {}", outcome.error());
  } else {
    learn_after_turn(app, question, *outcome);
    if (store) {
      auto written = store->record(session, question, *outcome, duration, Brain::Device);
      if (written) {
        announce_trim(app, *written, store->limit());
      } else {
        log()->warn("could not save the conversation: {}", written.error());
      }
    }
  }
  emit_reply(app, turn, outcome, duration);
}

// ---- the model load.

webview::Json to_json(const Progress& p) {
  webview::Json j = webview::Json::object();
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["reconnecting"] = p.reconnecting;
  return j;
}

void emit(const webview::AppHandle& app, const Progress& p) {
  const char* event = "model_progress";
  if (auto r = app.emit(event, to_json(p)); !r) log()->warn("could not emit {}: {}", event, r.error());
}

std::uint64_t expected_size(std::string_view repo_id) {
  static const std::string first = first_publisher();
  for (const auto& row : kModelSizes) {
    std::string id = (row.second_publisher ? std::string(ZOREL_SECOND_MODEL_PUBLISHER) : first) + "/" + row.repository;
    if (id == repo_id) return row.bytes;
  }
  return 0;
}

std::optional<fs::path> model_cache_dir(std::string_view repo_id) {
  const char* cache = std::getenv("HF_HUB_CACHE");
  if (!cache) return std::nullopt;
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  return fs::path(cache) / folder;
}

std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(status)) {
      auto size = it->file_size(ec);
      if (!ec) total += size;
    } else if (fs::is_directory(status)) {
      total += dir_size(it->path());
    }
  }
  return total;
}

bool local_model_cached() {
  auto preset = zorel::GgufModelConfig::qwen25_1_5b();
  std::uint64_t expected = expected_size(preset.model_id);
  auto dir = model_cache_dir(preset.model_id);
  if (expected == 0 || !dir) return false;
  if (dir_size(*dir) < expected) return false;
  return !has_part_file(*dir / "blobs");
}

LoadPlan LoadPlan::standard() {
  LoadPlan plan;
  plan.preset = zorel::GgufModelConfig::qwen25_1_5b();
  plan.expected = expected_size(plan.preset.model_id);
  plan.cache_dir = model_cache_dir(plan.preset.model_id);
  return plan;
}

zorel::SamplingConfig load_sampling() {
  zorel::SamplingConfig s;
  s.temperature = 0.7;
  s.top_p = 0.95;
  s.max_tokens = 512;
  return s;
}

void load_with_retries(const webview::AppHandle& app, const std::shared_ptr<Tamsin>& agent, const LoadPlan& plan) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t expected = plan.expected;
  auto now = plan.timing.now ? plan.timing.now : [] { return Clock::now(); };
  std::string memory;
  if (auto store = app.state<MemoryStore>()) memory = store->prompt_block(kPromptBudget);

  for (int attempt = 1; attempt <= plan.timing.attempts; ++attempt) {
    std::string prompt = system_prompt_for(app, memory);
    rt::CancelToken abort;
    auto [tx, rx] = rt::oneshot<bool>();
    // The load waits on a thread of its own; the watchdog only watches.
    std::thread([agent, preset = plan.preset, prompt = std::move(prompt), abort, tx = std::move(tx)]() mutable {
      auto loaded = agent->load(std::move(preset), std::move(prompt), load_sampling(), abort);
      (void)tx.send(loaded.has_value());
    }).detach();

    std::uint64_t last_size = 0;
    Clock::time_point last_growth = now();
    bool stalled = false;
    for (;;) {
      bool finished = false;
      rt::Select sel;
      sel.recv(rx, [&](std::optional<bool>) { finished = true; });
      sel.wait_for(plan.timing.tick);
      if (finished) return;
      std::uint64_t size = plan.cache_dir ? dir_size(*plan.cache_dir) : 0;
      if (size != last_size) {
        last_size = size;
        last_growth = now();
      }
      emit(app, Progress{std::min(size, expected), expected, false});
      if (size < expected && now() - last_growth > plan.timing.stall_after) {
        log()->warn("model download stalled at {} bytes; restarting (attempt {})", last_size, attempt);
        abort.cancel();
        emit(app, Progress{std::min(last_size, expected), expected, true});
        std::this_thread::sleep_for(plan.timing.pause);
        stalled = true;
        break;
      }
    }
    if (!stalled) return;
  }
  agent->unload();
  log()->error("model download kept stalling; giving up");
}

webview::Json local_load(const webview::AppHandle& app) {
  auto agent = agent_of(app);
  if (!agent) return nullptr;
  auto status = agent->info().status;
  if (status == zorel::EngineStatus::Loading || status == zorel::EngineStatus::Ready ||
      status == zorel::EngineStatus::Generating)
    return nullptr;
  app.spawn([app, agent] { load_with_retries(app, agent); });
  return nullptr;
}

}  // namespace zorel_zorel_lib::brain::device
