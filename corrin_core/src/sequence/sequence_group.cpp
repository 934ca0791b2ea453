#include "sequence/sequence_group.h"

#include <algorithm>
#include <cmath>

namespace corrin_core {

namespace {
float rate(std::size_t tokens, u128 ms) {
  if (ms == 0) return 0.0f;
  return static_cast<float>(tokens) / static_cast<float>(ms) * 1000.0f;
}
}  // namespace

Usage SequenceGroup::get_usage() const {
  Usage u;
  u.prompt_tokens = total_prompt_toks;
  u.total_tokens = total_toks;
  u.completion_tokens = total_toks > total_prompt_toks ? total_toks - total_prompt_toks : 0;
  u.avg_tok_per_sec = rate(total_toks, total_time_ms);
  u.avg_prompt_tok_per_sec = rate(total_prompt_toks, total_prompt_time_ms);
  u.avg_compl_tok_per_sec = rate(u.completion_tokens, total_completion_time_ms);
  u.total_time_sec = static_cast<float>(total_time_ms) / 1000.0f;
  u.total_prompt_time_sec = static_cast<float>(total_prompt_time_ms) / 1000.0f;
  u.total_completion_time_sec = static_cast<float>(total_completion_time_ms) / 1000.0f;
  return u;
}

std::vector<CompletionChoice> SequenceGroup::get_completion_choices() const {
  std::vector<CompletionChoice> out;
  if (!best_of) {
    for (const auto& [score, choice] : completion_choices) out.push_back(choice);
    return out;
  }
  auto pairs = completion_choices;
  // NaN scores sort last so the order stays a strict weak order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first > b.first;
  });
  const std::size_t k = std::min(*best_of, pairs.size());
  for (std::size_t i = 0; i < k; ++i) out.push_back(std::move(pairs[i].second));
  return out;
}

}  // namespace corrin_core
