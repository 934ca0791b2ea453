// The tag-based reasoning parser: text between a start and an end tag is
// reasoning, the rest is content. Anything that may still become a tag is
// held back until the next piece shows otherwise, or until finalize.
#pragma once

#include <string_view>

#include "reasoning_parsers/reasoning_parser.h"

#include <vector>

namespace corrin_core {

class TagReasoningContext final : public ReasoningParser {
 public:
  static TagReasoningContext with_tags(std::string start_tag, std::string end_tag);
  // "<|channel>" ... "<channel|>", with the channel name "thought\n" stripped.
  static TagReasoningContext new_gemma_channel();
  // "<unused94>" ... "<unused95>", with "thought\n" stripped.
  static TagReasoningContext new_gemma_thought();
  // As new_gemma_channel, and "thought\n" at the very start opens reasoning
  // without a start tag.
  static TagReasoningContext new_gemma_channel_with_implicit_thinking();

  // Starts inside a reasoning block (the prompt ended with the start tag).
  void set_in_reasoning(bool v) { in_reasoning_ = v; }
  bool in_reasoning() const { return in_reasoning_; }

  void process_bytes(std::span<const uint8_t> bytes) override;
  void finalize() override;
  std::optional<std::string> get_content_delta() override;
  std::optional<std::string> get_reasoning_delta() override;
  std::optional<std::string> content() const override;
  std::optional<std::string> reasoning_content() const override;

 private:
  TagReasoningContext(std::string start, std::string end) : start_tag_(std::move(start)), end_tag_(std::move(end)) {}
  void process_text(std::string_view text);

  std::string start_tag_, end_tag_;
  std::string content_, reasoning_, pending_;
  std::vector<uint8_t> byte_buffer_;
  std::optional<std::string> implicit_prefix_, strip_prefix_;
  std::size_t content_pos_ = 0, reasoning_pos_ = 0;
  bool awaiting_implicit_ = false, strip_pending_ = false, in_reasoning_ = false;
};

}  // namespace corrin_core
