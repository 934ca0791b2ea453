// Request dispatch and admission helpers of the engine (the operations
// themselves are members of Engine, engine/engine.h). What is here is pure and
// usable on its own: the grammar recognizer of a request's constraint and the
// truncation rule for over-long prompts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corrin_core/request.h"
#include "pipeline/sampling/grammar_engine.h"
#include "tools/grammar.h"

namespace corrin_core {

// The recognizer for a request's output constraint: none for the constraint
// None (no factory needed); otherwise a matcher compiled with `factory`.
// Fails with "No token environment (llg_factory) found." without a factory,
// and with the compiler's message.
[[nodiscard]] Result<std::unique_ptr<SequenceRecognizer>> build_sequence_recognizer(
    const std::shared_ptr<const GrammarParserFactory>& factory, const Constraint& constraint);

// Where a text or multimodal prompt of `len` tokens is cut so that it fits
// `max_seq_len` with room for the answer: the first index kept. The room is
// min(max_seq_len, max_new_tokens), or 1 without a limit.
std::size_t truncation_start(std::size_t len, std::size_t max_seq_len,
                             std::optional<std::size_t> max_new_tokens);

}  // namespace corrin_core
