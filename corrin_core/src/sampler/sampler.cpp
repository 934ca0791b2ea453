#include "corrin_core/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "sampler/float_text.h"
#include "sampler/softmax.h"
#include "sampler/weighted_index.h"
#include "tessra_core/device.h"
#include "tessra_core/shape.h"

namespace corrin_core {

namespace {

using Pair = std::pair<uint32_t, float>;

// Ordering key: NaN sorts as the smallest value so that every comparison is a
// strict weak order (where NaN lands among the kept pairs is not defined).
inline float key(float p) { return std::isnan(p) ? -std::numeric_limits<float>::infinity() : p; }
inline bool larger(const Pair& a, const Pair& b) { return key(a.second) > key(b.second); }

void sort_desc(std::vector<Pair>& pairs) {
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      Pair x = pairs[i];
      std::size_t j = i;
      while (j > 0 && larger(x, pairs[j - 1])) {
        pairs[j] = pairs[j - 1];
        --j;
      }
      pairs[j] = x;
    }
  } else {
    std::sort(pairs.begin(), pairs.end(), larger);
  }
}

// The k largest pairs, largest first; probs is not changed.
std::vector<Pair> top_k_pairs(std::span<const float> probs, std::size_t k) {
  std::vector<Pair> out;
  const std::size_t n = probs.size();
  if (n == 0 || k == 0) return out;
  if (k >= n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = {static_cast<uint32_t>(i), probs[i]};
  } else if (k <= 256) {
    // One pass with a min-heap of the k best: the scan for the next entry
    // above the heap's smallest skips almost the whole row at vector speed.
    out.reserve(k);
    auto heap_cmp = larger;  // min-heap: the smallest key on top
    for (std::size_t i = 0; i < k; ++i) out.push_back({static_cast<uint32_t>(i), probs[i]});
    std::make_heap(out.begin(), out.end(), heap_cmp);
    float floor = key(out.front().second);
    for (std::size_t i = sampler::next_above(probs, k, floor); i < n;
         i = sampler::next_above(probs, i + 1, floor)) {
      std::pop_heap(out.begin(), out.end(), heap_cmp);
      out.back() = {static_cast<uint32_t>(i), probs[i]};
      std::push_heap(out.begin(), out.end(), heap_cmp);
      floor = key(out.front().second);
    }
  } else {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = {static_cast<uint32_t>(i), probs[i]};
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), larger);
    out.resize(k);
  }
  sort_desc(out);
  return out;
}

// Argmax with ties (and NaN) going to the later index.
std::size_t argmax_last(std::span<const float> v) {
  std::size_t best = 0;
  float best_v = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!(v[i] < best_v)) {
      best = i;
      best_v = v[i];
    }
  }
  return best;
}

Error empty_vocabulary() { return Error::msg("cannot sample from an empty vocabulary"); }

// Top-p then min-p over the sorted pairs, zeroing the matching entries of
// `weights` (indexed like `sorted`).
void filter_sorted(const std::vector<Pair>& sorted, std::span<float> weights, float top_p,
                   float min_p) {
  if (top_p > 0.0f && top_p < 1.0f) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (sum >= top_p) {
        weights[i] = 0.0f;
      } else {
        sum += sorted[i].second;
      }
    }
  }
  if (min_p > 0.0f && min_p < 1.0f && !sorted.empty()) {
    const float threshold = min_p * sorted.front().second;
    for (std::size_t i = 0; i < sorted.size(); ++i)
      if (sorted[i].second <= threshold) weights[i] = 0.0f;
  }
}

// Why no weighted distribution could be built over `weights`, whose entry i
// stands for token ids[i] (or i itself when ids is empty).
Error weight_failure(std::span<const float> weights, std::span<const uint32_t> ids,
                     sampler::WeightedError cause) {
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const float w = weights[i];
    if ((w < 0.0f) || std::isinf(w) || std::isnan(w)) {
      const std::size_t index = ids.empty() ? i : ids[i];
      return Error::msg("Invalid sampling probability at index " + std::to_string(index) + ": " +
                        float_text(w) + ". The model likely produced NaN/Inf logits.");
    }
  }
  float positive = 0.0f;
  for (float w : weights)
    if (w > 0.0f && std::isfinite(w)) positive += w;
  if (positive != 0.0f)
    return Error::msg("Failed to construct multinomial sampler: " + sampler::to_string(cause));
  return Error::msg("All sampling probabilities are zero after filtering (top-k/top-p/min-p).");
}

// Index drawn from `weights`; with `ids`, the id standing at that position.
Result<uint32_t> draw(std::span<const float> weights, std::span<const uint32_t> ids,
                      const SharedRng& rng) {
  auto dist = sampler::WeightedIndex::create(weights);
  if (!dist) return tl::unexpected(weight_failure(weights, ids, dist.error()));
  uint32_t bits;
  {
    std::lock_guard lock(rng->mutex);
    bits = rng->rng.next_u32();
  }
  const std::size_t pos = dist->sample(bits);
  return ids.empty() ? static_cast<uint32_t>(pos) : ids[pos];
}

}  // namespace

Result<Sampler> Sampler::create(
    std::optional<double> temperature, std::size_t top_n_logprobs,
    std::shared_ptr<const Tokenizer> tokenizer, std::optional<float> frequency_penalty,
    std::optional<float> presence_penalty, std::optional<float> repetition_penalty,
    std::optional<DrySamplingParams> dry_params, int64_t top_k, double top_p, double min_p,
    std::unordered_map<uint32_t, float> logits_bias,
    std::vector<std::shared_ptr<const CustomLogitsProcessor>> logits_processors) {
  Sampler s;
  if (temperature && !(*temperature < 1e-7)) s.temperature_ = temperature;
  if (tokenizer && dry_params) {
    DrySamplingParamsInner inner;
    inner.allowed_length = dry_params->allowed_length;
    inner.multiplier = dry_params->multiplier;
    inner.base = dry_params->base;
    for (const auto& breaker : dry_params->sequence_breakers) {
      auto ids = TRY(tokenizer->encode("a" + breaker, false));
      if (!ids.empty()) inner.sequence_breakers.insert(ids.back());
    }
    s.dry_params_ = std::move(inner);
  }
  s.top_n_logprobs_ = top_n_logprobs;
  s.tokenizer_ = std::move(tokenizer);
  s.frequency_penalty_ = frequency_penalty;
  s.presence_penalty_ = presence_penalty;
  s.repetition_penalty_ = repetition_penalty;
  s.top_k_ = top_k;
  s.top_p_ = top_p;
  s.min_p_ = min_p;
  s.logits_bias_ = std::move(logits_bias);
  s.logits_processors_ = std::move(logits_processors);
  return s;
}

void Sampler::apply_dry(std::span<float> logits, std::span<const uint32_t> ctx) const {
  const auto& dry = *dry_params_;
  const std::size_t n = ctx.size();
  const uint32_t last = ctx[n - 1];
  auto is_breaker = [&](uint32_t t) { return dry.sequence_breakers.contains(t); };
  std::unordered_map<uint32_t, std::size_t> longest;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (ctx[i] != last) continue;
    const uint32_t next = ctx[i + 1];
    if (is_breaker(next)) continue;
    std::size_t len = 1;
    const std::size_t max_k = std::min<std::size_t>(i, 49);
    for (std::size_t k = 1; k <= max_k; ++k) {
      const uint32_t cur = ctx[n - 1 - k];
      if (cur != ctx[i - k] || is_breaker(cur)) break;
      len = k + 1;
    }
    auto& best = longest[next];
    best = std::max(best, len);
  }
  for (const auto& [token, len] : longest) {
    if (len < dry.allowed_length || token >= logits.size()) continue;
    logits[token] -= dry.multiplier *
                     std::pow(dry.base, static_cast<float>(len - dry.allowed_length));
  }
}

Result<void> Sampler::apply_penalties_in_place(std::span<float> logits,
                                               std::span<const uint32_t> context) const {
  if (context.empty()) return tl::unexpected(Error::msg("Penalty context is empty, this should not happen."));
  const std::size_t vocab = logits.size();
  if (dry_params_ && dry_params_->multiplier != 0.0f) apply_dry(logits, context);

  if (frequency_penalty_ || presence_penalty_ || repetition_penalty_) {
    const float frequency = frequency_penalty_.value_or(0.0f);
    const float presence = presence_penalty_.value_or(0.0f);
    const float repetition = repetition_penalty_.value_or(1.0f);
    // Counts live in a per-thread array that is zero outside this block, so a
    // call touches only the tokens of the context.
    thread_local std::vector<float> counts;
    thread_local std::vector<uint32_t> seen;
    if (counts.size() < vocab) counts.resize(vocab, 0.0f);
    seen.clear();
    for (uint32_t t : context) {
      if (t >= vocab) continue;
      if (counts[t] == 0.0f) seen.push_back(t);
      counts[t] += 1.0f;
    }
    for (uint32_t t : seen) {
      float v = logits[t] - frequency * counts[t];
      v -= presence;
      if (repetition != 1.0f) v = v > 0.0f ? v / repetition : v * repetition;
      logits[t] = v;
      counts[t] = 0.0f;
    }
  }

  for (const auto& [token, bias] : logits_bias_)
    if (token < vocab) logits[token] += bias;
  return {};
}

Result<Tensor> Sampler::apply_penalties(std::vector<float> logits,
                                        std::span<const uint32_t> context) const {
  TRY(apply_penalties_in_place(logits, context));
  const std::size_t n = logits.size();
  return Tensor::from_vec(tessra_core::Vec<float>(logits.begin(), logits.end()), tessra_core::Shape{n},
                          tessra_core::Device::cpu());
}

Result<std::optional<std::string>> Sampler::token_bytes(uint32_t token) const {
  if (!tokenizer_) return std::optional<std::string>();
  const uint32_t one[1] = {token};
  auto text = TRY(tokenizer_->decode(one, false));
  return std::optional<std::string>(std::move(text));
}

Result<std::vector<TopLogprob>> Sampler::get_top_logprobs(std::span<const float> probs) const {
  const std::size_t k = std::min(top_n_logprobs_, probs.size());
  std::vector<TopLogprob> out;
  if (k == 0) return out;
  for (const auto& [token, p] : top_k_pairs(probs, k)) {
    out.push_back(TopLogprob{token, std::log(p), TRY(token_bytes(token))});
  }
  return out;
}

Result<Logprobs> Sampler::finish(uint32_t token, float prob, std::span<const float> probs,
                                 bool return_logprobs) const {
  Logprobs out;
  out.token = token;
  out.logprob = std::log(prob);
  if (return_logprobs) out.top_logprobs = TRY(get_top_logprobs(probs));
  out.bytes = TRY(token_bytes(token));
  return out;
}

std::vector<std::pair<uint32_t, float>> Sampler::partial_sort_top_k(std::span<float> probs,
                                                                    std::size_t k, bool zero_rest) {
  auto sorted = top_k_pairs(probs, k);
  if (zero_rest && k < probs.size() && !probs.empty()) {
    std::fill(probs.begin(), probs.end(), 0.0f);
    for (const auto& [token, p] : sorted) probs[token] = p;
  }
  return sorted;
}

Result<Logprobs> Sampler::argmax_of(std::span<const float> probs, bool return_logprobs) const {
  if (probs.empty()) return tl::unexpected(empty_vocabulary());
  const std::size_t token = argmax_last(probs);
  return finish(static_cast<uint32_t>(token), probs[token], probs, return_logprobs);
}

Result<Logprobs> Sampler::sample_argmax(const Tensor& probs_t, bool return_logprobs) const {
  const auto probs = TRY(probs_t.to_vec1<float>());
  return argmax_of(probs, return_logprobs);
}

Result<Logprobs> Sampler::sample_multinomial(std::span<const float> weights,
                                             std::span<const float> probs, bool return_logprobs,
                                             const SharedRng& rng) const {
  const uint32_t token = TRY(draw(weights, {}, rng));
  return finish(token, probs[token], probs, return_logprobs);
}

Result<Logprobs> Sampler::sample_top_kp_min_p(std::vector<float> probs, int64_t top_k, float top_p,
                                              float min_p, bool return_logprobs,
                                              const SharedRng& rng) const {
  const std::size_t vocab = probs.size();
  const std::size_t k = top_k > 0 ? std::min(static_cast<std::size_t>(top_k), vocab) : vocab;
  const bool top_p_cuts = top_p > 0.0f && top_p < 1.0f;
  if (k == vocab && !top_p_cuts) {
    // Nothing needs the order: min-p compares with the largest entry only.
    std::vector<float> weights(probs.begin(), probs.end());
    if (min_p > 0.0f && min_p < 1.0f && vocab != 0) {
      const float largest =
          *std::max_element(probs.begin(), probs.end(), [](float a, float b) { return key(a) < key(b); });
      const float threshold = min_p * largest;
      for (float& w : weights)
        if (w <= threshold) w = 0.0f;
    }
    const uint32_t token = TRY(draw(weights, {}, rng));
    return finish(token, probs[token], probs, return_logprobs);
  }
  // Only the kept pairs can carry weight: every other entry of the filtered
  // list is zero, and zeros change no running sum, so drawing over the kept
  // pairs in token order picks exactly what the whole list would. A top-p cut
  // keeps a short head of the order, so the candidates widen from a few
  // hundred until the cut falls inside them, instead of ordering the whole
  // vocabulary on every token.
  std::vector<Pair> sorted;
  for (std::size_t want = top_p_cuts ? std::min<std::size_t>(k, 256) : k;; want = std::min(k, want * 8)) {
    sorted = top_k_pairs(probs, want);
    if (want == k) break;
    float sum = 0.0f;
    for (const auto& pair : sorted) sum += pair.second;
    if (sum >= top_p) break;
  }
  std::vector<float> weights(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) weights[i] = sorted[i].second;
  filter_sorted(sorted, weights, top_p, min_p);

  uint32_t token;
  if (sorted.size() == vocab) {
    std::vector<float> dense(vocab, 0.0f);
    for (std::size_t i = 0; i < sorted.size(); ++i) dense[sorted[i].first] = weights[i];
    token = TRY(draw(dense, {}, rng));
  } else {
    std::vector<std::size_t> order(sorted.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return sorted[a].first < sorted[b].first; });
    std::vector<uint32_t> ids(order.size());
    std::vector<float> w(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ids[i] = sorted[order[i]].first;
      w[i] = weights[order[i]];
    }
    if (ids.empty()) {
      // Nothing kept at all (empty vocabulary).
      return tl::unexpected(
          Error::msg("All sampling probabilities are zero after filtering (top-k/top-p/min-p)."));
    }
    token = TRY(draw(w, ids, rng));
  }
  return finish(token, probs[token], probs, return_logprobs);
}

Result<std::vector<float>> Sampler::processed_logits(const Tensor& logits,
                                                     std::span<const uint32_t> context) const {
  auto list = TRY(logits.to_vec1<float>());
  TRY(apply_penalties_in_place(list, context));
  if (logits_processors_.empty()) return list;
  Tensor t = TRY(Tensor::from_vec(tessra_core::Vec<float>(list.begin(), list.end()),
                                  tessra_core::Shape{list.size()}, tessra_core::Device::cpu()));
  for (const auto& p : logits_processors_) t = TRY(p->apply(t, context));
  return t.to_vec1<float>();
}

// The row stays one list from the copy out of the tensor to the draw: the
// temperature and the softmax work in place, so a step makes no further
// vocabulary-sized allocation.
Result<Logprobs> Sampler::sample(const Tensor& logits, std::span<const uint32_t> context,
                                 bool return_logprobs, const SharedRng& rng,
                                 bool sample_speculative) const {
  auto row = TRY(processed_logits(logits, context));
  if (temperature_) sampler::scale_in_place(row, static_cast<float>(1.0 / *temperature_));
  sampler::softmax_in_place(row);
  if (sample_speculative)
    return speculative_choice(row, top_k_, static_cast<float>(top_p_), static_cast<float>(min_p_),
                              return_logprobs);
  if (!temperature_) return argmax_of(row, return_logprobs);
  return sample_top_kp_min_p(std::move(row), top_k_, static_cast<float>(top_p_),
                             static_cast<float>(min_p_), return_logprobs, rng);
}

// ---- speculative decoding helpers ----

Result<SpeculativeProbs> Sampler::speculative_probs(const Tensor& logits,
                                                    std::span<const uint32_t> context) const {
  SpeculativeProbs out;
  out.raw_probs = TRY(processed_logits(logits, context));
  if (temperature_) sampler::scale_in_place(out.raw_probs, static_cast<float>(1.0 / *temperature_));
  sampler::softmax_in_place(out.raw_probs);
  if (temperature_) {
    out.probs = out.raw_probs;
  } else {
    if (out.raw_probs.empty()) return tl::unexpected(empty_vocabulary());
    out.probs.assign(out.raw_probs.size(), 0.0f);
    out.probs[argmax_last(out.raw_probs)] = 1.0f;
  }
  filter_top_kp_min_p(out.probs);
  TRY(normalize_probs(out.probs));
  return out;
}

Result<std::vector<float>> Sampler::speculative_candidate_probs(
    const Tensor& logits, std::span<const uint32_t> context) const {
  auto p = TRY(speculative_probs(logits, context));
  return std::move(p.probs);
}

void Sampler::filter_top_kp_min_p(std::span<float> probs) const {
  const std::size_t k = top_k_ >= 1 ? static_cast<std::size_t>(top_k_) : probs.size();
  const auto sorted = partial_sort_top_k(probs, k, true);
  std::vector<float> weights(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) weights[i] = sorted[i].second;
  filter_sorted(sorted, weights, static_cast<float>(top_p_), static_cast<float>(min_p_));
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (weights[i] == 0.0f) probs[sorted[i].first] = 0.0f;
}

Result<void> Sampler::normalize_probs(std::span<float> probs) {
  float sum = 0.0f;
  for (float p : probs)
    if (p > 0.0f && std::isfinite(p)) sum += p;
  if (probs.empty() || !(sum > 0.0f))
    return tl::unexpected(Error::msg("all probabilities are zero in speculative sampling"));
  for (float& p : probs) p = (p > 0.0f && std::isfinite(p)) ? p / sum : 0.0f;
  return {};
}

Result<Logprobs> Sampler::logprobs_from_probs(uint32_t token, std::span<const float> probs,
                                              bool return_logprobs) const {
  const float p = token < probs.size() ? probs[token] : 0.0f;
  Logprobs out;
  out.token = token;
  out.logprob = p > 0.0f ? std::log(p) : -std::numeric_limits<float>::infinity();
  if (return_logprobs) out.top_logprobs = TRY(get_top_logprobs(probs));
  out.bytes = TRY(token_bytes(token));
  return out;
}

Result<Logprobs> Sampler::speculative_choice(std::span<const float> unfiltered, int64_t top_k,
                                             float top_p, float min_p,
                                             bool return_logprobs) const {
  if (unfiltered.empty()) return tl::unexpected(empty_vocabulary());
  std::vector<float> filtered(unfiltered.begin(), unfiltered.end());
  const std::size_t k = top_k > 0 ? static_cast<std::size_t>(top_k) : filtered.size();
  const auto sorted = partial_sort_top_k(filtered, k, true);
  std::vector<float> weights(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) weights[i] = sorted[i].second;
  filter_sorted(sorted, weights, top_p, min_p);
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (weights[i] == 0.0f) filtered[sorted[i].first] = 0.0f;
  const std::size_t token = argmax_last(filtered);
  return finish(static_cast<uint32_t>(token), unfiltered[token], unfiltered, return_logprobs);
}

Result<Logprobs> Sampler::sample_speculative_top_kp_min_p(const Tensor& probs_t, int64_t top_k,
                                                          float top_p, float min_p,
                                                          bool return_logprobs) const {
  const auto unfiltered = TRY(probs_t.to_vec1<float>());
  return speculative_choice(unfiltered, top_k, top_p, min_p, return_logprobs);
}

}  // namespace corrin_core
