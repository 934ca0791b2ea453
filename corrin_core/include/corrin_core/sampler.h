// Sampling settings of a request and the token sampler that turns one row of
// logits into the next token: penalties (frequency, presence, repetition,
// DRY), logit biases, caller-supplied logits processors, temperature,
// softmax, then greedy choice or top-k / top-p / min-p filtering and a
// weighted draw from the engine's shared generator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "corrin_core/rng.h"
#include "corrin_core/tokenizer.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

using tessra_core::Tensor;

// Stop conditions of a request: text stop sequences or token ids.
struct StopTokens {
  std::variant<std::vector<std::string>, std::vector<uint32_t>> value;

  static StopTokens seqs(std::vector<std::string> s) { return {std::move(s)}; }
  static StopTokens ids(std::vector<uint32_t> i) { return {std::move(i)}; }
  const std::vector<std::string>* as_seqs() const { return std::get_if<0>(&value); }
  const std::vector<uint32_t>* as_ids() const { return std::get_if<1>(&value); }
};

struct DrySamplingParams {
  std::vector<std::string> sequence_breakers;
  std::size_t allowed_length = 2;
  float multiplier = 0.0f;
  float base = 1.75f;
};

// The sampler's own form: breakers as token ids.
struct DrySamplingParamsInner {
  std::unordered_set<uint32_t> sequence_breakers;
  std::size_t allowed_length = 2;
  float multiplier = 0.0f;
  float base = 1.75f;
};

// The sampling and stopping settings of one request.
struct SamplingParams {
  std::optional<double> temperature;
  std::optional<std::size_t> top_k;
  std::optional<double> top_p;
  std::optional<double> min_p;
  std::size_t top_n_logprobs = 0;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<float> repetition_penalty;
  std::optional<StopTokens> stop_toks;
  std::optional<std::size_t> max_len;
  std::optional<std::map<uint32_t, float>> logits_bias;
  std::size_t n_choices = 1;
  std::optional<DrySamplingParams> dry_params;
};

// A model's own sampling defaults from its generation configuration.
struct ModelGenerationDefaults {
  std::optional<double> temperature;
  std::optional<std::size_t> top_k;
  std::optional<double> top_p;
  std::optional<double> min_p;
  std::optional<float> repetition_penalty;
  std::optional<std::size_t> max_new_tokens;
  std::optional<std::vector<uint32_t>> eos_token_ids;
  std::optional<bool> do_sample;
  std::optional<std::size_t> max_length;
  std::optional<std::vector<uint32_t>> suppress_tokens;

  // The record counts as absent when every field is.
  bool is_empty() const {
    return !temperature && !top_k && !top_p && !min_p && !repetition_penalty && !max_new_tokens &&
           !eos_token_ids && !do_sample && !max_length && !suppress_tokens;
  }
};

// A caller-supplied step between the penalties and the temperature. Must be
// safe to share across threads.
class CustomLogitsProcessor {
 public:
  virtual ~CustomLogitsProcessor() = default;
  // New logits of the same shape (one-dimensional f32 over the vocabulary).
  [[nodiscard]] virtual Result<Tensor> apply(const Tensor& logits,
                                             std::span<const uint32_t> context) const = 0;
};

struct TopLogprob {
  uint32_t token = 0;
  float logprob = 0.0f;
  std::optional<std::string> bytes;
};

// The result of one sample.
struct Logprobs {
  uint32_t token = 0;
  float logprob = 0.0f;  // natural logarithm of the chosen token's probability
  std::optional<std::string> bytes;                     // the token decoded on its own
  std::optional<std::vector<TopLogprob>> top_logprobs;  // present when requested
};

// Speculative decoding's view of one position.
struct SpeculativeProbs {
  std::vector<float> probs;      // filtered and renormalised
  std::vector<float> raw_probs;  // softmax before filtering
};

// One token sampler per sequence. Read-only while sampling: one sampler may
// be used from any thread; the only shared mutable state is the generator
// passed into sample, which is locked once per draw. Copies share the
// tokenizer and the processors.
class Sampler {
 public:
  // Temperatures below 1e-7 (or none) make the sampler greedy. With a
  // tokenizer, DRY sequence breakers become token ids ("a" + breaker encoded
  // without special tokens, last id); without one the DRY settings are
  // dropped. Fails only when a breaker cannot be encoded.
  [[nodiscard]] static Result<Sampler> create(
      std::optional<double> temperature, std::size_t top_n_logprobs,
      std::shared_ptr<const Tokenizer> tokenizer, std::optional<float> frequency_penalty,
      std::optional<float> presence_penalty, std::optional<float> repetition_penalty,
      std::optional<DrySamplingParams> dry_params, int64_t top_k, double top_p, double min_p,
      std::unordered_map<uint32_t, float> logits_bias,
      std::vector<std::shared_ptr<const CustomLogitsProcessor>> logits_processors);

  // One token from the last position's logits (one-dimensional f32) given the
  // sequence's tokens so far.
  [[nodiscard]] Result<Logprobs> sample(const Tensor& logits, std::span<const uint32_t> context,
                                        bool return_logprobs, const SharedRng& rng,
                                        bool sample_speculative) const;

  // Penalties and biases on a copy of the logits.
  [[nodiscard]] Result<Tensor> apply_penalties(std::vector<float> logits,
                                               std::span<const uint32_t> context) const;
  // The same in place, for callers that keep the row as a list.
  [[nodiscard]] Result<void> apply_penalties_in_place(std::span<float> logits,
                                                      std::span<const uint32_t> context) const;

  [[nodiscard]] Result<Logprobs> sample_argmax(const Tensor& probs, bool return_logprobs) const;
  [[nodiscard]] Result<Logprobs> sample_top_kp_min_p(std::vector<float> probs, int64_t top_k,
                                                     float top_p, float min_p,
                                                     bool return_logprobs,
                                                     const SharedRng& rng) const;
  [[nodiscard]] Result<Logprobs> sample_multinomial(std::span<const float> weights,
                                                    std::span<const float> probs,
                                                    bool return_logprobs,
                                                    const SharedRng& rng) const;
  [[nodiscard]] Result<std::vector<TopLogprob>> get_top_logprobs(
      std::span<const float> probs) const;

  // The k largest (index, probability) pairs, largest first (ties in no
  // defined order). With zero_rest, every probability outside them is set to
  // 0 in `probs`.
  static std::vector<std::pair<uint32_t, float>> partial_sort_top_k(std::span<float> probs,
                                                                    std::size_t k, bool zero_rest);

  // Speculative decoding helpers: the same settings as sample, no draw.
  [[nodiscard]] Result<SpeculativeProbs> speculative_probs(const Tensor& logits,
                                                           std::span<const uint32_t> context) const;
  [[nodiscard]] Result<std::vector<float>> speculative_candidate_probs(
      const Tensor& logits, std::span<const uint32_t> context) const;
  void filter_top_kp_min_p(std::span<float> probs) const;
  [[nodiscard]] static Result<void> normalize_probs(std::span<float> probs);
  [[nodiscard]] Result<Logprobs> logprobs_from_probs(uint32_t token, std::span<const float> probs,
                                                     bool return_logprobs) const;
  [[nodiscard]] Result<Logprobs> sample_speculative_top_kp_min_p(const Tensor& probs,
                                                                 int64_t top_k, float top_p,
                                                                 float min_p,
                                                                 bool return_logprobs) const;

  // Settings, read-only.
  const std::optional<double>& temperature() const { return temperature_; }
  bool is_greedy() const { return !temperature_.has_value(); }
  int64_t top_k() const { return top_k_; }
  double top_p() const { return top_p_; }
  double min_p() const { return min_p_; }
  std::size_t top_n_logprobs() const { return top_n_logprobs_; }
  const std::optional<DrySamplingParamsInner>& dry_params() const { return dry_params_; }
  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }

 private:
  Sampler() = default;
  [[nodiscard]] Result<std::optional<std::string>> token_bytes(uint32_t token) const;
  [[nodiscard]] Result<Logprobs> finish(uint32_t token, float prob, std::span<const float> probs,
                                        bool return_logprobs) const;
  void apply_dry(std::span<float> logits, std::span<const uint32_t> context) const;
  // The row after penalties and logits processors, as a list.
  [[nodiscard]] Result<std::vector<float>> processed_logits(const Tensor& logits,
                                                            std::span<const uint32_t> context) const;
  [[nodiscard]] Result<Logprobs> argmax_of(std::span<const float> probs, bool return_logprobs) const;
  [[nodiscard]] Result<Logprobs> speculative_choice(std::span<const float> unfiltered,
                                                    int64_t top_k, float top_p, float min_p,
                                                    bool return_logprobs) const;

  std::optional<double> temperature_;
  std::size_t top_n_logprobs_ = 0;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::optional<float> frequency_penalty_;
  std::optional<float> presence_penalty_;
  std::optional<float> repetition_penalty_;
  std::optional<DrySamplingParamsInner> dry_params_;
  int64_t top_k_ = -1;
  double top_p_ = 1.0;
  double min_p_ = 0.0;
  std::unordered_map<uint32_t, float> logits_bias_;
  std::vector<std::shared_ptr<const CustomLogitsProcessor>> logits_processors_;
};

}  // namespace corrin_core
