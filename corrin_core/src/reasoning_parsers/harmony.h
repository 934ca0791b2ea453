// Follows the generated tokens of one sequence of a model that writes Harmony
// messages, and sorts their text into reasoning (the analysis and commentary
// channels), answer content (the final channel) and tool calls (messages to a
// tool recipient), handing each out incrementally.
//
// The Harmony encoding is shared by the whole process: it is built once from
// the model's token table by prewarm_harmony_encoding and then only read. A
// context belongs to one sequence and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harmony/parser.h"
#include "tessra_core/error.h"

namespace corrin_core {

using tessra_core::Error;
using tessra_core::Result;

// Builds the process's Harmony encoding from `token_bytes` (id -> raw bytes of
// the model's tokenizer) on the first successful call; later calls keep it and
// succeed. Fails when the table lacks a Harmony special token.
[[nodiscard]] Result<void> prewarm_harmony_encoding(const std::vector<std::string>& token_bytes);
// The shared encoding; null until prewarm_harmony_encoding succeeded.
std::shared_ptr<const harmony::Encoding> harmony_encoding();

struct HarmonyToolCall {
  std::string id;  // "call_" + a random version 4 UUID
  std::string name;
  std::string arguments;  // the message text as the model wrote it
};

enum class HarmonyChannel : uint8_t { Analysis = 0, Commentary = 1, Final = 2 };

struct HarmonyDeltas {
  std::optional<std::string> analysis, commentary, final_text;
  std::optional<HarmonyChannel> channel;  // the channel recognised for this token
};

// The tool name of a recipient: "functions.NAME" gives NAME; other recipients
// ("python", "browser.*") are names as they are.
std::string extract_tool_name(std::string_view recipient);

class HarmonyContext {
 public:
  // Fails when the shared encoding does not exist yet.
  [[nodiscard]] static Result<HarmonyContext> create();

  // One generated token; tokens that do not fit the format are skipped.
  HarmonyDeltas process_token(uint32_t token);
  // The output ended: the call in progress is finished.
  void process_eos();
  // The finished calls, the one in progress included; the list is emptied.
  std::vector<HarmonyToolCall> finalize_tool_calls();
  // Reasoning (analysis then commentary) not yet handed out.
  std::optional<std::string> get_reasoning_delta();

  const std::string& analysis() const { return analysis_; }
  const std::string& commentary() const { return commentary_; }
  const std::string& final_content() const { return final_content_; }
  const std::optional<std::string>& current_recipient() const { return current_recipient_; }
  std::optional<HarmonyChannel> last_channel() const { return last_channel_; }
  bool has_tool_calls() const { return current_recipient_.has_value() || !completed_calls_.empty(); }
  // A tool call began since the flag was last taken; clears it.
  bool take_new_call_started();
  // How much of final_content() the strategy has handed out.
  std::size_t content_pos = 0;

 private:
  explicit HarmonyContext(harmony::StreamableParser p) : parser_(std::move(p)) {}
  void finish_call();

  harmony::StreamableParser parser_;
  std::string analysis_, commentary_, final_content_;
  std::vector<HarmonyToolCall> completed_calls_;
  std::optional<std::string> current_recipient_;
  std::string current_arguments_;
  std::size_t call_message_ = 0;  // the message the call in progress is written in
  // Positions into the current message's text, per channel; reset when a new
  // message begins so that a second message on a channel is copied whole.
  std::size_t analysis_pos_ = 0, commentary_pos_ = 0, final_pos_ = 0;
  std::size_t positions_message_ = 0;
  // Reasoning in the order it arrived, for the deltas; reasoning_pos_ is how
  // much of it was handed out.
  std::string reasoning_stream_;
  std::size_t reasoning_pos_ = 0;
  bool new_call_started_ = false;
  std::optional<HarmonyChannel> last_channel_;
};

}  // namespace corrin_core
