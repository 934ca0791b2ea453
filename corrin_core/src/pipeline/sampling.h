// Turning a step's logits into tokens and the tokens into answers.
//
// sample_and_add_toks draws one token per sequence (inline for a single
// sequence, on the process-wide work-stealing pool for several), under the
// sequence's grammar and, while a request still owes a tool call, the
// required tool-call grammar; then finish_or_add_toks_to_seq adds each token
// to its sequence in batch order, detects stops, tool calls and reasoning
// text, and sends streamed pieces and final answers on the request's bounded
// response channel (waiting there while the requester has not taken the
// previous message).
//
// Everything here runs on the engine's thread inside a pipeline step; the
// draws of several sequences are the only work handed to other threads.
// Log target: "corrin_core::pipeline::sampling".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corrin_core/request.h"
#include "corrin_core/rng.h"
#include "corrin_core/sampler.h"
#include "pipeline/sampling/grammar_engine.h"
#include "pipeline/sampling/sampling_pipeline.h"
#include "sequence/sequence.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::pipeline {

using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Tensor;

// ---- step sampling ----

// Samples every sequence of the step (the i-th logits tensor belongs to the
// i-th sequence; extra entries of the longer list are ignored), waits for all
// draws, then finishes the sequences one by one in batch order. A sequence
// whose sampling failed gets an InternalError response and the Failed state,
// and the step ends there with success (the sequences after it keep their
// state; their draws are discarded). A finishing failure is returned.
// With `eos_stop_disabled` no end-of-sequence list is used in this step.
[[nodiscard]] Result<void> sample_and_add_toks(SamplingPipeline& pipeline,
                                               std::span<Sequence* const> seqs,
                                               std::vector<Tensor> logits,
                                               PrefixCacher& prefix_cacher, bool eos_stop_disabled,
                                               const SharedRng& rng);

// Draws one sequence's next token from its logits (a row of V values with at
// most two leading size-1 dimensions). With `use_async_pool` the draws run as
// jobs on the work-stealing pool. Installs the required tool-call grammar when
// due, constrains the draw by the sequence's grammar matcher and leaves the
// matcher advanced past the drawn token.
[[nodiscard]] Result<Logprobs> sample_sequence(
    Tensor logits, Sequence& seq, bool return_logprobs, const SharedRng& rng, bool use_async_pool,
    const std::optional<std::vector<uint32_t>>& eos_tokens,
    const std::shared_ptr<const GrammarParserFactory>& grammar_factory, std::size_t max_seq_len);

// ---- required tool-call grammar ----

// Switches a sequence that still owes a tool call to its format's tool-call
// grammar: once the tokens left are no more than a reserve (a quarter of the
// limit, kept within 1024 .. 4096), or at once with `force`. Does nothing
// while any grammar matcher is installed. Failures are logged and leave the
// sequence unconstrained.
void activate_required_tool_call_grammar(
    Sequence& seq, const std::shared_ptr<const GrammarParserFactory>& grammar_factory,
    std::size_t max_seq_len, bool force);

// The reserve of tokens before the limit at which the grammar is forced.
std::size_t required_tool_call_deadline(std::size_t limit);

// ---- finishing a sampled token ----

// Adds the sampled token to the sequence and streams or answers what follows
// from it. Waits only while a response waits for room on the channel.
[[nodiscard]] Result<void> finish_or_add_toks_to_seq(SamplingPipeline& pipeline,
                                                     PrefixCacher& prefix_cacher, Sequence& seq,
                                                     Logprobs logprobs,
                                                     const std::optional<std::vector<uint32_t>>& eos_tokens,
                                                     bool use_prefix_cacher);

// The group's sending rules, run while the caller holds the group. A send
// waits for room; a receiver that is gone is the error "channel closed".
//
// Once the chat pieces (else the completion pieces) of a streaming group
// number n_choices, takes them out and sends them as one message.
[[nodiscard]] Result<void> maybe_send_streaming_response(SequenceGroup& group, const Sequence& seq,
                                                         const std::string& model,
                                                         std::optional<Usage> usage);
// Sends the final answer once every choice is in; otherwise drops it.
[[nodiscard]] Result<void> maybe_send_chat_done_response(SequenceGroup& group,
                                                         ChatCompletionResponse response,
                                                         rt::Sender<Response> sender);
[[nodiscard]] Result<void> maybe_send_completion_done_response(SequenceGroup& group,
                                                               CompletionResponse response,
                                                               rt::Sender<Response> sender);

}  // namespace corrin_core::pipeline
