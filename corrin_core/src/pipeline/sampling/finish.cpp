// Finishing a sampled token: stop detection, tool calls, reasoning text,
// streamed pieces and final answers.
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "pipeline/sampling.h"
#include "sequence/utf8.h"
#include "utils/log_target.h"

namespace corrin_core::pipeline {

namespace {

spdlog::logger& log() {
  static const auto logger = utils::log_target("corrin_core::pipeline::sampling");
  return *logger;
}

Error channel_closed() { return Error::msg("channel closed"); }

// SentencePiece writes word boundaries as U+2581; clients expect spaces.
std::string replace_word_marker(std::string_view text) {
  static constexpr std::string_view kMarker = "\xE2\x96\x81";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(kMarker, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.push_back(' ');
    pos = hit + kMarker.size();
  }
  out.append(text.substr(pos));
  return out;
}

ResponseLogprob response_logprob(std::string token, const Logprobs& lp) {
  ResponseLogprob r;
  r.token = std::move(token);
  r.logprob = lp.logprob;
  if (lp.bytes) r.bytes = std::vector<uint8_t>(lp.bytes->begin(), lp.bytes->end());
  if (lp.top_logprobs) r.top_logprobs = *lp.top_logprobs;
  return r;
}

bool separates_reasoning(const Sequence& seq) {
  return seq.reasoning_parser ||
         (seq.tool_call_state && seq.tool_call_state->strategy().has_reasoning());
}

// A failure that belongs to this sequence alone: its requester is told and
// the sequence fails; the step goes on.
void answer_with_error(Sequence& seq, Error error) {
  rt::Sender<Response> sender = seq.response_sender;
  if (!sender.send(Response(response::InternalError{std::move(error)})))
    log().warn("Receiver disconnected");
  sender.reset();
  seq.set_state(SequenceState::of(SequenceState::Kind::Failed));
}

std::optional<StopReason> completed_stop_string(const Sequence& seq) {
  if (seq.stop_strings.empty()) return std::nullopt;
  if (seq.tool_call_state && seq.tool_call_state->call_required_and_unsatisfied()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(seq.completion_bytes.data()),
                              seq.completion_bytes.size());
  for (std::size_t i = 0; i < seq.stop_strings.size(); ++i) {
    const std::size_t pos = text.find(seq.stop_strings[i]);
    if (pos != std::string_view::npos) return StopReason::stop_string(i, pos);
  }
  return std::nullopt;
}

std::optional<std::string> peek_delta_or_none(const Sequence& seq) { return seq.peek_delta(); }

Result<void> offer_to_prefix_cache(SamplingPipeline& pipeline, PrefixCacher& prefix_cacher,
                                   Sequence& seq) {
  std::optional<RecurrentSnapshots> snapshots = pipeline.snapshot_recurrent_state(seq);
  prefix_cacher.add_sequence(seq, std::move(snapshots));
  TRY(prefix_cacher.evict_caches());
  return {};
}

// The answer text of a finished sequence.
Result<std::string> final_text(const Sequence& seq, const StopReason& reason) {
  std::span<const uint8_t> bytes(seq.completion_bytes);
  switch (reason.kind) {
    case StopReason::Kind::StopString:
      bytes = bytes.first(std::min(reason.completion_bytes_pos, bytes.size()));
      break;
    case StopReason::Kind::GeneratedImage:
    case StopReason::Kind::GeneratedSpeech:
      return tl::unexpected(Error::bt(Error::msg("Stop reason was `GeneratedImage`.")));
    default:
      break;
  }
  return std::string(trim_start(utf8_lossy(bytes)));
}

Result<void> finish_streaming(SamplingPipeline& pipeline, PrefixCacher& prefix_cacher,
                              Sequence& seq, const Logprobs& logprobs,
                              std::optional<StopReason> stop, bool is_chat,
                              bool use_prefix_cacher) {
  // Text that may still become a tool call waits for the rest of it.
  if (seq.tool_call_state) {
    if (auto delta = peek_delta_or_none(seq)) {
      const auto [could_be, complete] = TRY(seq.tool_call_state->matcher().prefix_could_be_tool(*delta));
      if (could_be && !complete && !stop) return {};
    }
  }
  // Once the sequence ends, the parsers give up what they hold back.
  if (stop) {
    if (seq.reasoning_parser) {
      seq.reasoning_parser->finalize();
      if (seq.tool_call_state) seq.tool_call_state->strategy().finalize();
    } else if (seq.tool_call_state && seq.tool_call_state->strategy().has_reasoning()) {
      seq.tool_call_state->strategy().finalize();
    }
  }
  // The text not yet delivered; none while a character is incomplete.
  if (std::optional<std::string> delta = seq.peek_delta()) {
    seq.stream_idx = seq.completion_bytes.size();
    if (is_chat) {
      std::optional<std::string> reasoning;
      std::optional<std::string> content;
      if (separates_reasoning(seq)) {
        reasoning = seq.get_reasoning_content_delta();
        content = seq.get_response_content_delta();
      } else {
        content = *delta;
      }
      std::vector<ToolCallResponse> calls;
      if (seq.tool_call_state) {
        ToolCallParseOutput parsed = TRY(seq.tool_call_state->parse_streaming(
            content, *delta, seq.reasoning_enabled, stop.has_value()));
        if (parsed.has_tool_calls || !parsed.tool_calls.empty()) stop = StopReason{StopReason::Kind::ToolCalls};
        content = std::move(parsed.content);
        calls = std::move(parsed.tool_calls);
      }
      ChunkChoice choice;
      if (content) choice.delta.content = replace_word_marker(*content);
      if (!calls.empty()) choice.delta.tool_calls = std::move(calls);
      choice.delta.reasoning_content = std::move(reasoning);
      choice.index = seq.response_index;
      if (stop) choice.finish_reason = to_string(*stop);
      if (seq.return_logprobs) choice.logprobs = response_logprob(*delta, logprobs);
      seq.add_streaming_chunk_choice_to_group(std::move(choice));
    } else {
      CompletionChunkChoice choice;
      choice.text = replace_word_marker(*delta);
      choice.index = seq.response_index;
      if (stop) choice.finish_reason = to_string(*stop);
      if (seq.return_logprobs) choice.logprobs = response_logprob(*delta, logprobs);
      seq.add_streaming_completion_chunk_choice_to_group(std::move(choice));
    }
  }
  // The usage travels with the last piece; the counters start over.
  std::optional<Usage> usage;
  if (stop) {
    seq.update_time_info();
    auto group = seq.get_mut_group();
    usage = group->get_usage();
    group->total_prompt_toks = 0;
    group->total_toks = 0;
  }
  // The group stays held across the send, so nobody sees it between the
  // removal of its pieces and their delivery.
  {
    const std::string model = pipeline.name();
    auto group = seq.get_mut_group();
    if (!maybe_send_streaming_response(*group, seq, model, usage)) {
      seq.set_state(SequenceState::finished(StopReason::canceled()));
      pipeline.reset_non_granular_state();
    }
  }
  if (stop) {
    if (use_prefix_cacher) TRY(offer_to_prefix_cache(pipeline, prefix_cacher, seq));
    seq.set_state(SequenceState::finished(*stop));
    pipeline.reset_non_granular_state();
  }
  return {};
}

Result<void> finish_whole(SamplingPipeline& pipeline, PrefixCacher& prefix_cacher, Sequence& seq,
                          const std::optional<StopReason>& stop, bool is_chat,
                          bool use_prefix_cacher) {
  if (!stop) return {};  // nothing is sent until the sequence stops
  seq.set_state(SequenceState::finished(*stop));
  const std::string model = pipeline.name();
  const std::shared_ptr<const Tokenizer> tokenizer = pipeline.tokenizer();

  // Log-probability texts are decoded only now, once.
  std::optional<ResponseLogprobs> logprobs;
  if (seq.return_logprobs) {
    if (!tokenizer)
      return tl::unexpected(
          Error::msg("`finish_or_add_toks_to_seq` requires the pipeline to have a tokenizer"));
    std::vector<ResponseLogprob> entries;
    entries.reserve(seq.logprobs.size());
    for (const Logprobs& entry : seq.logprobs) {
      const uint32_t token = entry.token;
      auto text = tokenizer->decode(std::span<const uint32_t>(&token, 1), false);
      if (!text) {
        answer_with_error(seq, std::move(text.error()));
        return {};
      }
      entries.push_back(response_logprob(std::move(*text), entry));
    }
    logprobs = ResponseLogprobs{std::move(entries)};
  }
  if (seq.reasoning_parser) seq.reasoning_parser->finalize();
  if (seq.tool_call_state) seq.tool_call_state->strategy().finalize();
  const std::string text = TRY(final_text(seq, *stop));
  std::string finish_reason = to_string(*stop);

  if (is_chat) {
    std::optional<std::string> content, reasoning;
    if (separates_reasoning(seq)) {
      content = seq.get_response_content();
      reasoning = seq.get_reasoning_content();
    }
    std::vector<ToolCallResponse> calls;
    if (seq.tool_call_state) {
      ToolCallParseOutput parsed =
          TRY(seq.tool_call_state->finalize_for_response(text, content, reasoning));
      calls = std::move(parsed.tool_calls);
      content = std::move(parsed.content);
      reasoning = std::move(parsed.reasoning_content);
      if (!calls.empty()) finish_reason = "tool_calls";
    } else if (!content) {
      content = text;
    }
    Choice choice;
    choice.finish_reason = std::move(finish_reason);
    choice.index = seq.response_index;
    choice.message.content = std::move(content);
    if (!calls.empty()) choice.message.tool_calls = std::move(calls);
    choice.message.reasoning_content = std::move(reasoning);
    choice.logprobs = std::move(logprobs);
    seq.add_choice_to_group(std::move(choice));
  } else {
    CompletionChoice choice;
    choice.finish_reason = std::move(finish_reason);
    choice.index = seq.response_index;
    choice.text = text;
    choice.logprobs = std::move(logprobs);
    seq.add_completion_choice_to_group(std::move(choice));
  }
  if (use_prefix_cacher) TRY(offer_to_prefix_cache(pipeline, prefix_cacher, seq));
  seq.update_time_info();
  {
    auto group = seq.get_mut_group();
    if (is_chat) {
      ChatCompletionResponse response;
      response.id = std::to_string(seq.id);
      response.choices = group->choices;
      response.created = seq.created;
      response.model = model;
      response.usage = group->get_usage();
      TRY(maybe_send_chat_done_response(*group, std::move(response), seq.response_sender));
    } else {
      CompletionResponse response;
      response.id = std::to_string(seq.id);
      response.choices = group->get_completion_choices();
      response.created = seq.created;
      response.model = model;
      response.usage = group->get_usage();
      TRY(maybe_send_completion_done_response(*group, std::move(response), seq.response_sender));
    }
  }
  pipeline.reset_non_granular_state();
  return {};
}

}  // namespace

Result<void> maybe_send_streaming_response(SequenceGroup& group, const Sequence& seq,
                                           const std::string& model, std::optional<Usage> usage) {
  if (!group.is_streaming) return {};
  rt::Sender<Response> sender = seq.response_sender;
  if (group.chat_streaming_chunks.size() == group.n_choices) {
    ChatCompletionChunkResponse chunk;
    chunk.id = std::to_string(seq.id);
    chunk.choices = std::exchange(group.chat_streaming_chunks, {});
    chunk.created = seq.created;
    chunk.model = model;
    chunk.usage = std::move(usage);
    if (!sender.send(Response(response::Chunk{std::move(chunk)}))) return tl::unexpected(channel_closed());
  } else if (group.completion_streaming_chunks.size() == group.n_choices) {
    CompletionChunkResponse chunk;
    chunk.id = std::to_string(seq.id);
    chunk.choices = std::exchange(group.completion_streaming_chunks, {});
    chunk.created = seq.created;
    chunk.model = model;
    if (!sender.send(Response(response::CompletionChunk{std::move(chunk)})))
      return tl::unexpected(channel_closed());
  }
  return {};
}

Result<void> maybe_send_chat_done_response(SequenceGroup& group, ChatCompletionResponse response,
                                           rt::Sender<Response> sender) {
  if (group.choices.size() != group.n_choices) return {};
  if (!sender.send(Response(response::Done{std::move(response)}))) return tl::unexpected(channel_closed());
  return {};
}

Result<void> maybe_send_completion_done_response(SequenceGroup& group, CompletionResponse response,
                                                 rt::Sender<Response> sender) {
  if (group.completion_choices.size() != group.n_choices) return {};
  if (!sender.send(Response(response::CompletionDone{std::move(response)})))
    return tl::unexpected(channel_closed());
  return {};
}

Result<void> finish_or_add_toks_to_seq(SamplingPipeline& pipeline, PrefixCacher& prefix_cacher,
                                       Sequence& seq, Logprobs logprobs,
                                       const std::optional<std::vector<uint32_t>>& eos_tokens,
                                       bool use_prefix_cacher) {
  std::optional<StopReason> stop =
      seq.is_done(logprobs.token, eos_tokens, pipeline.get_metadata().max_seq_len);

  // The token's own bytes. Tool-call and reasoning markers are special
  // tokens, so their parsers get those too.
  const SamplingMetadata metadata = pipeline.get_metadata();
  if (!metadata.grammar_factory)
    return tl::unexpected(
        Error::msg("`finish_or_add_toks_to_seq` requires the pipeline to have a token trie"));
  const bool with_special = seq.tool_call_state || seq.reasoning_parser;
  std::vector<uint8_t> bytes = metadata.grammar_factory->token_bytes(logprobs.token, with_special);

  seq.add_token(logprobs, std::move(bytes), stop);
  // The stop check saw the text before this token; a stop string that this
  // token completes ends the sequence here rather than one token later.
  if (!stop) {
    stop = completed_stop_string(seq);
    if (stop) seq.stop_reason = stop;
  }

  // A call that is complete ends the sequence now.
  if (seq.tool_call_state) {
    if (auto delta = peek_delta_or_none(seq)) {
      const auto [could_be, complete] = TRY(seq.tool_call_state->matcher().prefix_could_be_tool(*delta));
      (void)could_be;
      if (complete) {
        auto calls = seq.tool_call_state->complete_if_tool_call(*delta);
        if (calls && !calls->empty()) {
          seq.set_state(SequenceState::finished(StopReason::eos()));
          stop = StopReason::eos();
        }
      }
    }
  }

  // A call that has begun is constrained by its format's grammar.
  if (!seq.recognizer && !stop && seq.tool_call_state) {
    if (auto grammar = seq.tool_call_state->maybe_activate_continuation_grammar(peek_delta_or_none(seq))) {
      auto matcher = constraint_from_llg_grammar(*metadata.grammar_factory, *grammar);
      if (matcher) {
        log().debug("Activated tool call grammar");
        seq.recognizer = std::move(*matcher);
        seq.tool_call_state->set_grammar_activation(GrammarActivation::Continuation);
      } else {
        log().warn("Failed to build tool call grammar: {}. Continuing without constraint.",
                   matcher.error());
      }
    }
  }

  bool is_streaming = false, is_chat = false;
  {
    auto group = seq.get_mut_group();
    is_streaming = group->is_streaming;
    is_chat = group->is_chat;
  }
  if (is_streaming)
    return finish_streaming(pipeline, prefix_cacher, seq, logprobs, stop, is_chat, use_prefix_cacher);
  return finish_whole(pipeline, prefix_cacher, seq, stop, is_chat, use_prefix_cacher);
}

}  // namespace corrin_core::pipeline
