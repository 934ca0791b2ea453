// What a model's chat template reveals about its conversation format: the
// template texts, whether it writes reasoning between think tags, uses Gemma
// turns, Harmony or Gemma-style channel tags, and which tool-call format it
// emits. Plain substring searches over the record; never fail, change
// nothing, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipeline/chat_template/records.h"
#include "tools/format_parser.h"

namespace corrin_core::pipeline {

// Every template text of the record: none, the single template, or every value
// of every map of a template list (names included), maps in list order.
std::vector<std::string> get_template_contents(const ChatTemplate& t);

// "<|channel|>", or all of "<|start|>", "<|message|>" and "<|end|>", in one text.
bool is_harmony_format(const ChatTemplate& t);
// "<think>" and "</think>" in one text, unless the template is Harmony.
bool uses_think_tags(const ChatTemplate& t);
// "<start_of_turn>" in a text.
bool uses_gemma_turns(const ChatTemplate& t);
// "<|channel>" and "<channel|>" in one text.
bool uses_channel_tags(const ChatTemplate& t);
// The format of the first text that shows one; markers tested in a fixed
// order so that overlapping markers resolve to the more specific format.
std::optional<ToolCallFormat> tool_call_format(const ChatTemplate& t);
// The text of "bos_token", if any.
std::optional<std::string> bos_tok(const ChatTemplate& t);

}  // namespace corrin_core::pipeline
