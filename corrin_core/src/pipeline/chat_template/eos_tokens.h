// The token ids that end a generated answer, and the sampling defaults a
// model's generation configuration publishes. Asked once per model load;
// pure functions of their inputs (one trace line aside).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corrin_core/sampler.h"
#include "pipeline/chat_template/records.h"
#include "tessra_core/error.h"

namespace tokenizers {
class Tokenizer;
}

namespace corrin_core::pipeline {

// The known end-of-turn texts, in the order they are searched.
inline constexpr const char* kKnownEndOfTurnTexts[] = {
    "<|im_end|>", "<end_of_turn>", "<|end_of_text|>", "<|end|>",
    "<|eot_id|>", "<|message|>",   "<|start|>",       "<|channel|>"};

// The end-of-sequence ids: the configured eos token, every known end-of-turn
// text that both the vocabulary and a template text hold, and the texts of
// the generation configuration's eos ids, adjacent repeats collapsed. Fails
// with "Unable to decode id {})" for an id the tokenizer cannot decode and
// "Unable to extract `{}` EOS token." for a text missing from the vocabulary.
[[nodiscard]] tessra_core::Result<std::vector<uint32_t>> calculate_eos_tokens(
    const ChatTemplate& chat_template, const GenerationConfig* gen_conf,
    const tokenizers::Tokenizer& tokenizer);

// The nine sampling values of the configuration, copied unchanged; none
// when the configuration sets none of them.
std::optional<ModelGenerationDefaults> generation_defaults(const GenerationConfig& conf);

}  // namespace corrin_core::pipeline
