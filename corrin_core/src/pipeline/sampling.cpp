// Step sampling and the required tool-call grammar.
#include "pipeline/sampling.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "tessra_core/dtype.h"
#include "tessra_core/shape.h"
#include "tessra_core/thread_pool.h"
#include "tessra_core/vec.h"
#include "utils/log_target.h"

namespace corrin_core::pipeline {

namespace {

spdlog::logger& log() {
  static const auto logger = utils::log_target("corrin_core::pipeline::sampling");
  return *logger;
}

// One draw with everything it reads owned by the job, so that it can run on
// any thread while the sequence stays with its task.
struct DrawJob {
  std::shared_ptr<const Sampler> sampler;
  Tensor logits;
  std::vector<uint32_t> context;
  bool return_logprobs = false;
  SharedRng rng;
  std::optional<Result<Logprobs>> result;

  void run() { result = sampler->sample(logits, context, return_logprobs, rng, false); }
};

DrawJob make_draw(const Sequence& seq, Tensor logits, bool return_logprobs, const SharedRng& rng) {
  DrawJob job{seq.sampler, std::move(logits),
              seq.prefill_prompt_toks ? *seq.prefill_prompt_toks : seq.tokens, return_logprobs, rng,
              std::nullopt};
  return job;
}

// Runs the draws inline, one after the other, or all at once on the
// work-stealing pool. A failure raised (not returned) by a draw is raised
// again here.
void run_draws(std::span<DrawJob* const> jobs, bool use_pool) {
  if (!use_pool) {
    for (DrawJob* job : jobs) job->run();
    return;
  }
  tessra_core::global_thread_pool().parallel_for(jobs.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) jobs[i]->run();
  });
}

// The sampling of one sequence, cut at its draws so that the draws of a
// whole step can run together.
class SequenceSampling {
 public:
  SequenceSampling(Sequence& seq, Tensor logits, bool return_logprobs, const SharedRng& rng,
                   const std::optional<std::vector<uint32_t>>& eos_tokens,
                   const std::shared_ptr<const GrammarParserFactory>& grammar_factory,
                   std::size_t max_seq_len)
      : seq_(seq),
        logits_(std::move(logits)),
        return_logprobs_(return_logprobs),
        rng_(rng),
        eos_tokens_(eos_tokens),
        grammar_factory_(grammar_factory),
        max_seq_len_(max_seq_len) {}

  // Up to the first draw; null when the sampling has failed already.
  DrawJob* begin() {
    activate_required_tool_call_grammar(seq_, grammar_factory_, max_seq_len_, false);
    auto row = prepare_logits(logits_);
    if (!row) {
      outcome_ = tl::unexpected(std::move(row.error()));
      return nullptr;
    }
    logits_ = std::move(*row);
    draw_.emplace(make_draw(seq_, logits_, return_logprobs_, rng_));
    return &*draw_;
  }

  // The early-stop check and the grammar check; the redraw when the grammar
  // refuses the first token, else null.
  DrawJob* after_first_draw() {
    Result<Logprobs> first = std::move(*draw_->result);
    if (!first) {
      outcome_ = std::move(first);
      return nullptr;
    }
    const uint32_t token = first->token;
    bool forced = false;
    if (seq_.tool_call_state &&
        seq_.tool_call_state->is_stop_token_blocked(token, eos_tokens_, seq_.stop_tokens)) {
      activate_required_tool_call_grammar(seq_, grammar_factory_, max_seq_len_, true);
      forced = true;
    }
    GrammarMatcher* matcher = as_grammar_matcher(seq_.recognizer);
    if (!matcher) {
      outcome_ = std::move(first);
      return nullptr;
    }
    if (!matcher->is_stopped()) {
      const uint32_t one[1] = {token};
      auto valid = matcher->validate_tokens(one);
      if (valid && *valid == 1 && !forced) {
        outcome_ = std::move(first);
        return nullptr;
      }
    }
    auto mask = matcher->compute_mask();
    if (!mask) {
      outcome_ = tl::unexpected(Error::msg(mask.error()));
      return nullptr;
    }
    if (mask->is_allowed(token)) {
      outcome_ = std::move(first);
      return nullptr;
    }
    auto biased = biased_logits(*mask);
    if (!biased) {
      outcome_ = tl::unexpected(std::move(biased.error()));
      return nullptr;
    }
    draw_.emplace(make_draw(seq_, std::move(*biased), return_logprobs_, rng_));
    return &*draw_;
  }

  void after_redraw() { outcome_ = std::move(*draw_->result); }

  // Advances the grammar past the final token; the token's record or the
  // sampling's failure.
  Result<Logprobs> finish() {
    Result<Logprobs> out = std::move(*outcome_);
    if (!out) return out;
    GrammarMatcher* matcher = as_grammar_matcher(seq_.recognizer);
    if (matcher && !matcher->is_stopped()) {
      auto consumed = matcher->consume_token(out->token);
      if (!consumed) return tl::unexpected(Error::msg(consumed.error()));
    }
    if (matcher && matcher->is_stopped() && seq_.tool_call_state &&
        seq_.tool_call_state->grammar_activation() != GrammarActivation::None) {
      // The call's body is complete: the model is free again.
      seq_.tool_call_state->set_grammar_activation(GrammarActivation::None);
      seq_.recognizer.reset();
      log().debug("Deactivated tool call grammar (body complete)");
    }
    return out;
  }

 private:
  static Result<Tensor> prepare_logits(const Tensor& logits) {
    Tensor row = logits;
    for (int i = 0; i < 2; ++i)
      if (row.rank() > 0) row = TRY(row.squeeze(0));
    return row.to_dtype(tessra_core::DType::F32);
  }

  // The logits with every token the grammar refuses at negative infinity.
  Result<Tensor> biased_logits(const TokenMask& mask) const {
    if (logits_.rank() != 1)
      return tl::unexpected(Error::msg("a grammar constraint needs one-dimensional logits"));
    const std::size_t vocab = logits_.dims()[0];
    tessra_core::Vec<float> bias(vocab, -std::numeric_limits<float>::infinity());
    mask.for_each_allowed([&](uint32_t id) {
      if (id < vocab) bias[id] = 0.0f;
    });
    const Tensor bias_tensor =
        TRY(Tensor::from_vec(std::move(bias), tessra_core::Shape{vocab}, logits_.device()));
    return logits_.add(bias_tensor);
  }

  Sequence& seq_;
  Tensor logits_;
  bool return_logprobs_;
  SharedRng rng_;
  const std::optional<std::vector<uint32_t>>& eos_tokens_;
  const std::shared_ptr<const GrammarParserFactory>& grammar_factory_;
  std::size_t max_seq_len_;
  std::optional<DrawJob> draw_;
  std::optional<Result<Logprobs>> outcome_;
};

// Samples every entry, the draws of all entries together.
std::vector<Result<Logprobs>> sample_all(std::vector<SequenceSampling>& all, bool use_pool) {
  std::vector<DrawJob*> jobs;
  std::vector<SequenceSampling*> drawing;
  for (SequenceSampling& s : all) {
    if (DrawJob* job = s.begin()) {
      jobs.push_back(job);
      drawing.push_back(&s);
    }
  }
  run_draws(jobs, use_pool);
  jobs.clear();
  std::vector<SequenceSampling*> redrawing;
  for (SequenceSampling* s : drawing) {
    if (DrawJob* job = s->after_first_draw()) {
      jobs.push_back(job);
      redrawing.push_back(s);
    }
  }
  run_draws(jobs, use_pool);
  for (SequenceSampling* s : redrawing) s->after_redraw();
  std::vector<Result<Logprobs>> results;
  results.reserve(all.size());
  for (SequenceSampling& s : all) results.push_back(s.finish());
  return results;
}

}  // namespace

std::size_t required_tool_call_deadline(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 4, 1024, 4096);
}

void activate_required_tool_call_grammar(Sequence& seq,
                                         const std::shared_ptr<const GrammarParserFactory>& grammar_factory,
                                         std::size_t max_seq_len, bool force) {
  if (seq.recognizer) return;
  const std::size_t generated = seq.tokens.size() > seq.prompt_len ? seq.tokens.size() - seq.prompt_len : 0;
  const std::size_t limit = seq.max_len.value_or(max_seq_len);
  const std::size_t deadline = required_tool_call_deadline(limit);
  const std::size_t remaining = limit > generated ? limit - generated : 0;

  ToolCallState* state = seq.tool_call_state.get();
  if (!state || state->grammar_activation() != GrammarActivation::None ||
      !state->matcher().tool_choice().is_call_required() || state->call_satisfied())
    return;
  if (!force && (state->required_grammar_active() || remaining > deadline)) return;
  const auto& tools = state->matcher().tools();
  if (!tools) return;
  const bool boundary = state->strategy().required_boundary();
  std::optional<TopLevelGrammar> grammar = state->strategy().required_grammar(tools.get(), boundary);
  if (!grammar) return;
  if (!grammar_factory) {
    log().warn("Cannot force the required tool call: the pipeline has no grammar engine");
    return;
  }
  auto matcher = constraint_from_llg_grammar(*grammar_factory, *grammar);
  if (!matcher) {
    log().warn("Failed to force required tool call grammar: {}", matcher.error());
    return;
  }
  seq.recognizer = std::move(*matcher);
  state->set_grammar_activation(GrammarActivation::Required);
  log().info("Forcing required tool call generated_tokens={} remaining_tokens={} deadline_tokens={}",
             generated, remaining, deadline);
}

Result<Logprobs> sample_sequence(Tensor logits, Sequence& seq, bool return_logprobs,
                                 const SharedRng& rng, bool use_async_pool,
                                 const std::optional<std::vector<uint32_t>>& eos_tokens,
                                 const std::shared_ptr<const GrammarParserFactory>& grammar_factory,
                                 std::size_t max_seq_len) {
  std::vector<SequenceSampling> one;
  one.emplace_back(seq, std::move(logits), return_logprobs, rng, eos_tokens, grammar_factory,
                   max_seq_len);
  return std::move(sample_all(one, use_async_pool).front());
}

Result<void> sample_and_add_toks(SamplingPipeline& pipeline, std::span<Sequence* const> seqs,
                                 std::vector<Tensor> logits, PrefixCacher& prefix_cacher,
                                 bool eos_stop_disabled, const SharedRng& rng) {
  const bool use_async_pool = seqs.size() >= 2;
  std::optional<std::vector<uint32_t>> eos_tokens;
  std::shared_ptr<const GrammarParserFactory> grammar_factory;
  std::size_t max_seq_len = 0;
  {
    SamplingMetadata metadata = pipeline.get_metadata();
    if (!eos_stop_disabled) eos_tokens = std::move(metadata.eos_tok);
    grammar_factory = std::move(metadata.grammar_factory);
    max_seq_len = metadata.max_seq_len;
  }

  const std::size_t n = std::min(seqs.size(), logits.size());
  std::vector<SequenceSampling> all;
  all.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    all.emplace_back(*seqs[i], std::move(logits[i]), seqs[i]->return_logprobs, rng, eos_tokens,
                     grammar_factory, max_seq_len);
  std::vector<Result<Logprobs>> results = sample_all(all, use_async_pool);

  for (std::size_t i = 0; i < n; ++i) {
    Sequence& seq = *seqs[i];
    if (!results[i]) {
      // This sequence's requester learns of the failure; the rest of the
      // batch waits for the next step.
      rt::Sender<Response> sender = seq.response_sender;
      if (!sender.send(Response(response::InternalError{std::move(results[i].error())})))
        log().warn("Receiver disconnected");
      sender.reset();
      seq.set_state(SequenceState::of(SequenceState::Kind::Failed));
      return {};
    }
    std::optional<std::vector<uint32_t>> step_eos;
    if (!eos_stop_disabled) step_eos = pipeline.get_metadata().eos_tok;
    TRY(finish_or_add_toks_to_seq(pipeline, prefix_cacher, seq, std::move(*results[i]), step_eos,
                                  true));
  }
  return {};
}

}  // namespace corrin_core::pipeline
