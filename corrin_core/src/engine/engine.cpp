#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "gguf/gguf.h"
#include "kv_cache/either_cache.h"
#include "kv_cache/hybrid_cache.h"
#include "rt/select.h"
#include "sequence/sequence.h"
#include "utils/log_target.h"

namespace corrin_core {

namespace {

spdlog::logger& log() {
  static const auto logger = utils::log_target("corrin_core::engine");
  return *logger;
}

u128 whole_ms(std::chrono::nanoseconds d) {
  return static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

u128 saturating_add(std::optional<u128> a, u128 b) {
  if (!a) return b;
  const u128 s = *a + b;
  return s < *a ? ~u128{0} : s;
}

std::string joined_lens(const std::vector<Sequence*>& seqs) {
  std::vector<std::size_t> lens;
  lens.reserve(seqs.size());
  for (const Sequence* s : seqs) lens.push_back(s->len());
  return fmt::format("{}", fmt::join(lens, ", "));
}

// The one raw-logits setting of a step, or none when its sequences disagree.
std::optional<bool> common_raw_logits(const std::vector<Sequence*>& seqs) {
  const bool first = seqs.front()->return_raw_logits;
  for (const Sequence* s : seqs)
    if (s->return_raw_logits != first) return std::nullopt;
  return first;
}

}  // namespace

EngineInstructions& ENGINE_INSTRUCTIONS() {
  static EngineInstructions instructions;
  return instructions;
}

static void completion_booking(Sequence& s, u128 d) {
  s.prompt_step_completion_ms = 0;
  s.completion_time_ms = saturating_add(s.completion_time_ms, d);
  s.step_started.reset();
  s.step_kind = StepKind::None;
  s.update_time_info();
}

static void prompt_booking(Sequence& s, u128 d) {
  const u128 c = s.prompt_step_completion_ms;
  s.prompt_step_completion_ms = 0;
  const u128 p = c > d ? 0 : d - c;
  s.prompt_time_ms = saturating_add(s.prompt_time_ms, p);
  if (c != 0) s.completion_time_ms = saturating_add(s.completion_time_ms, c);
  s.step_started.reset();
  s.step_kind = StepKind::None;
  s.update_time_info();
}

void book_step_time(Sequence& s, bool prompt_step, u128 step_ms) {
  if (prompt_step)
    prompt_booking(s, step_ms);
  else
    completion_booking(s, step_ms);
}

Result<std::shared_ptr<Engine>> Engine::create(EngineParams params) {
  std::shared_ptr<Engine> e(new Engine());
  std::shared_ptr<const pipeline::GeneralMetadata> meta;
  {
    auto p = params.pipeline->lock_spin();
    meta = p->get_metadata();
  }
  e->kv_cache_disabled_ = params.kv_cache_disabled || (meta && meta->no_kv_cache);
  e->prefix_cache_disabled_ = true;
  if (!params.prefix_cache_disabled && !e->kv_cache_disabled_)
    e->prefix_cache_disabled_ = (meta && meta->no_prefix_cache) || params.prefix_cache_entries == 0;

  if (const auto* d = std::get_if<SchedulerConfig::DefaultScheduler>(&params.config.value);
      d && d->method.max_running() == 0)
    return tl::unexpected(Error::msg("The scheduler's maximum batch size must be at least 1."));
  e->scheduler_ = into_scheduler(std::move(params.config));
  {
    auto s = e->scheduler_->lock_spin();
    s->set_prefix_caching_enabled(!e->prefix_cache_disabled_);
    e->has_block_manager_ = s->kv_cache_manager() != nullptr;
  }
  e->prefix_cache_entries_ = params.prefix_cache_entries;
  e->prefix_cache_ = Locked<PrefixCacheManagerV2>::make(
      params.prefix_cache_entries, e->prefix_cache_disabled_, e->has_block_manager_);

  e->request_tx_ = std::move(params.tx);
  e->request_rx_ = std::make_shared<RequestReceiver>(std::move(params.rx));
  e->pipeline_ = std::move(params.pipeline);
  e->next_sequence_id_ = Locked<std::size_t>::make(0);
  e->counters_ = std::move(params.counters);
  e->work_notify_ = std::make_shared<rt::Notify>();
  e->debug_logging_ = gguf::debug_enabled();
  e->eos_stop_disabled_ = params.eos_stop_disabled;
  e->throughput_logging_ = params.throughput_logging;
  return e;
}

std::size_t Engine::next_sequence_id() const { return *next_sequence_id_->lock_spin(); }

bool Engine::terminate_instructed() const {
  auto& instr = ENGINE_INSTRUCTIONS();
  std::lock_guard lock(instr.mutex);
  const std::size_t key = *next_sequence_id_->lock_spin();
  auto it = instr.map.find(key);
  return it != instr.map.end() && it->second == EngineInstruction::Terminate;
}

void Engine::replicate_request_to_daemons(const Request*) const {
  // Collective multi-process execution is never in use in this system.
}

IdleWaitOutcome Engine::idle_wait() {
  IdleWaitOutcome outcome;
  std::lock_guard lock(request_rx_->mutex);
  rt::Select sel;
  sel.recv(request_rx_->rx,
           [&](std::optional<Request> r) {
             if (r) {
               outcome.kind = IdleWaitOutcome::Kind::Received;
               outcome.request = std::move(r);
             } else {
               outcome.kind = IdleWaitOutcome::Kind::ChannelClosed;
             }
           })
      .notified(*work_notify_, [&] { outcome.kind = IdleWaitOutcome::Kind::Notified; });
  sel.wait();
  return outcome;
}

void Engine::free_finished_scheduler_sequences(Scheduler& scheduler) {
  const auto slots = scheduler.get_finished_recurrent_indices();
  if (!slots.empty()) {
    auto p = pipeline_->lock_spin();
    const auto meta = p->get_metadata();
    if (!(meta && meta->no_kv_cache) && p->cache().is_hybrid()) {
      auto hybrid = p->cache().hybrid();
      for (std::size_t slot : slots) hybrid->release_slot(slot);
    }
  }
  scheduler.free_finished_sequence_groups();
}

void Engine::run() {
  if (throughput_logging_) counters_.enabled->store(true, std::memory_order_relaxed);
  const SharedRng rng = make_shared_rng(0);
  std::vector<std::size_t> last_completion_ids;

  while (true) {
    iterations_.fetch_add(1, std::memory_order_relaxed);
    if (terminate_instructed()) {
      replicate_request_to_daemons(nullptr);
      return;
    }

    // Every queued request is handled before anything is scheduled.
    while (true) {
      std::optional<Request> request;
      bool closed = false;
      {
        std::lock_guard lock(request_rx_->mutex);
        auto r = request_rx_->rx.try_recv();
        if (r)
          request = std::move(*r);
        else
          closed = r.error() == rt::RecvError::Closed;
      }
      if (closed) return;
      if (!request) break;
      replicate_request_to_daemons(&*request);
      if (std::holds_alternative<Request::Terminate>(request->value)) return;
      handle_request(std::move(*request));
    }

    std::size_t waiting = 0, running = 0;
    {
      auto s = scheduler_->lock_spin();
      waiting = s->waiting_len();
      running = s->running_len();
    }
    if (waiting == 0 && running == 0) {
      if (terminate_instructed()) {
        replicate_request_to_daemons(nullptr);
        return;
      }
      IdleWaitOutcome outcome = idle_wait();
      switch (outcome.kind) {
        case IdleWaitOutcome::Kind::Notified:
          continue;
        case IdleWaitOutcome::Kind::ChannelClosed:
          return;
        case IdleWaitOutcome::Kind::Received:
          replicate_request_to_daemons(&*outcome.request);
          if (std::holds_alternative<Request::Terminate>(outcome.request->value)) return;
          handle_request(std::move(*outcome.request));
          continue;
      }
    }

    if (TERMINATE_ALL_NEXT_STEP.load()) replicate_request_to_daemons(nullptr);
    const auto run_start = std::chrono::steady_clock::now();

    auto sched = scheduler_->lock_spin();
    free_finished_scheduler_sequences(*sched);
    SchedulerOutput out = sched->schedule(counters_.scheduler, nullptr);
    if (const auto* d = out.default_output()) {
      if (!run_default_step(*d, rng, last_completion_ids, run_start)) continue;
    }
    free_finished_scheduler_sequences(*sched);
  }
}

bool Engine::run_default_step(const DefaultSchedulerOutput& out, const SharedRng& rng,
                              std::vector<std::size_t>& last_completion_ids,
                              std::chrono::steady_clock::time_point run_start) {
  using pipeline::CacheOp;
  using pipeline::StepCachePlan;
  const CacheOp after = kv_cache_disabled_ ? CacheOp::reset(false, false) : CacheOp::clone_out();

  if (!out.completion.empty()) {
    const auto& seqs = out.completion;
    std::vector<std::size_t> ids;
    ids.reserve(seqs.size());
    const auto now = std::chrono::steady_clock::now();
    for (Sequence* s : seqs) {
      ids.push_back(s->id);
      s->step_started = now;
      s->step_kind = StepKind::Completion;
    }
    Result<pipeline::StepTime> r = tl::unexpected(
        Error::msg("All sequences must either return raw logits, or not."));
    if (const auto raw = common_raw_logits(seqs)) {
      auto p = pipeline_->lock_spin();
      const CacheOp before = kv_cache_disabled_ || ids == last_completion_ids ? CacheOp::keep()
                                                                               : CacheOp::clone_in();
      auto pc = prefix_cache_->lock_spin();
      r = p->step(seqs, false, *raw, *pc, eos_stop_disabled_, rng,
                  StepCachePlan{StepCachePlan::Instructions{before, after}});
    }
    if (!r) {
      report_step_failure(seqs, r.error(), "completion step");
      return false;
    }
    const u128 d = whole_ms(*r);
    for (Sequence* s : seqs) book_step_time(*s, false, d);
    counters_.tokens_processed->fetch_add(seqs.size(), std::memory_order_relaxed);
    last_completion_ids = std::move(ids);
  }

  if (!out.prompt.empty()) {
    const auto& seqs = out.prompt;
    const auto now = std::chrono::steady_clock::now();
    for (Sequence* s : seqs) {
      s->step_started = now;
      s->step_kind = StepKind::Prompt;
    }
    Result<pipeline::StepTime> r = tl::unexpected(
        Error::msg("All sequences must either return raw logits, or not."));
    if (const auto raw = common_raw_logits(seqs)) {
      auto p = pipeline_->lock_spin();
      const CacheOp before =
          seqs.front()->token_offset != 0 ? CacheOp::clone_in() : CacheOp::reset(true, false);
      auto pc = prefix_cache_->lock_spin();
      r = p->step(seqs, true, *raw, *pc, eos_stop_disabled_, rng,
                  StepCachePlan{StepCachePlan::Instructions{before, after}});
    }
    if (!r) {
      report_step_failure(seqs, r.error(), "prompt step");
      return false;
    }
    std::size_t tokens = 0;
    for (const Sequence* s : seqs)
      tokens += s->prefill_prompt_toks ? s->prefill_prompt_toks->size() : s->tokens.size();
    counters_.tokens_processed->fetch_add(tokens, std::memory_order_relaxed);
    const u128 d = whole_ms(*r);
    for (Sequence* s : seqs) {
      if (s->is_image_generation) {
        s->set_state(SequenceState::finished({StopReason::Kind::GeneratedImage}));
      } else {
        // A sequence that its first token already finished (or that failed)
        // keeps that state: it must not be decoded again.
        const auto k = s->getstate().kind;
        if (k == SequenceState::Kind::Prompt || k == SequenceState::Kind::PrefillPrompt ||
            k == SequenceState::Kind::Completion)
          s->set_state(SequenceState::of(SequenceState::Kind::Completion));
      }
      book_step_time(*s, true, d);
    }
    last_completion_ids.clear();
  }

  if (debug_logging_ && (!out.prompt.empty() || !out.completion.empty())) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run_start)
            .count();
    log().info("Prompt[{}] Completion[{}] - {}ms", joined_lens(out.prompt),
               joined_lens(out.completion), ms);
  }
  return true;
}

void Engine::report_step_failure(std::span<Sequence* const> seqs, const Error& e,
                                 const char* stage) {
  std::string model;
  std::shared_ptr<Tokenizer> tokenizer;
  {
    auto p = pipeline_->lock_spin();
    model = p->name();
    tokenizer = p->tokenizer();
  }
  const std::string text = e.message();
  log().error("{} - Model failed with error: {}", stage, text);

  for (Sequence* s : seqs) {
    std::string partial;
    if (tokenizer) {
      const auto& toks = s->prefill_prompt_toks ? *s->prefill_prompt_toks : s->tokens;
      const std::size_t from = std::min(toks.size(), s->prompt_len);
      auto decoded = tokenizer->decode(std::span(toks).subspan(from), false);
      if (decoded) partial = std::move(*decoded);
    }
    const bool is_chat = s->get_mut_group()->is_chat;
    if (is_chat) {
      s->add_choice_to_group(Choice{"error", s->response_index,
                                    ResponseMessage{partial, "assistant", std::nullopt, std::nullopt},
                                    std::nullopt});
    } else {
      s->add_completion_choice_to_group(
          CompletionChoice{"error", s->response_index, partial, std::nullopt});
    }
  }

  for (Sequence* s : seqs) {
    std::optional<Response> resp;
    bool is_chat = false;
    {
      auto g = s->get_mut_group();
      is_chat = g->is_chat;
      if (is_chat) {
        ChatCompletionResponse partial;
        partial.id = std::to_string(s->id);
        partial.choices = g->choices;
        partial.created = s->created;
        partial.model = model;
        partial.usage = g->get_usage();
        resp.emplace(response::ModelError{text, std::move(partial)});
      } else {
        CompletionResponse partial;
        partial.id = std::to_string(s->id);
        partial.choices = g->get_completion_choices();
        partial.created = s->created;
        partial.model = model;
        partial.usage = g->get_usage();
        resp.emplace(response::CompletionModelError{text, std::move(partial)});
      }
    }
    auto sent = s->response_sender.send(std::move(*resp));
    if (!sent) {
      if (is_chat)
        log().warn("Failed to send chat model error to client for seq {}: {} (client likely "
                   "disconnected)",
                   s->id, "channel closed");
      else
        log().warn("Failed to send completion model error to client for seq {}: {} (client "
                   "likely disconnected)",
                   s->id, "channel closed");
    }
  }

  for (Sequence* s : seqs) s->set_state(SequenceState::of(SequenceState::Kind::Failed));

  auto p = pipeline_->lock_spin();
  p->set_none_cache(seqs, true, false);
  auto pc = prefix_cache_->lock_spin();
  *pc = PrefixCacheManagerV2(prefix_cache_entries_, prefix_cache_disabled_, has_block_manager_);
}

}  // namespace corrin_core
