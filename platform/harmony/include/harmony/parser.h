// Reads generated token ids back into Harmony messages, one id at a time, and
// reports the message being written: its channel, recipient and text so far.
//
// A parser is owned by one reader and used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harmony/encoding.h"
#include "harmony/error.h"

namespace harmony {

class StreamableParser {
 public:
  // With a `role`, the parser expects that author's message header straight
  // away (the prompt already ended with <|start|> and the role); without one,
  // it expects <|start|> first.
  [[nodiscard]] static Result<StreamableParser> create(Encoding encoding,
                                                       std::optional<std::string> role);

  // Feeds one id. A token that does not fit the message structure, or an id
  // outside the table, fails and leaves the parser as it was.
  [[nodiscard]] Result<void> process(uint32_t token);
  // The stream ended: a message whose text has begun is completed as if <|end|>
  // had come; one that stops inside its header fails. Later ids fail.
  [[nodiscard]] Result<void> process_eos();

  // Of the message being written: known once its header is complete.
  std::optional<std::string> current_channel() const;
  std::optional<std::string> current_recipient() const;
  std::optional<std::string> current_content_type() const;
  // Its author, known once read (or given at creation).
  std::optional<std::string> current_role() const;
  // Its text so far; an unfinished character at the end is left out until its
  // last byte arrives, invalid bytes read as U+FFFD.
  std::string current_content() const;

  // Completed messages, in order; the index of the message being written is
  // messages().size().
  const std::vector<Message>& messages() const { return messages_; }

 private:
  enum class State : uint8_t { ExpectStart, Header, Content, Ended };
  explicit StreamableParser(Encoding e) : encoding_(std::move(e)) {}
  Result<void> finish_header();
  void finish_message();

  Encoding encoding_;
  State state_ = State::ExpectStart;
  std::optional<std::string> preset_role_;
  std::string header_;   // header bytes so far, special tokens as their text
  std::string content_;  // raw content bytes so far
  std::optional<Message> current_;  // header fields once the header is complete
  std::vector<Message> messages_;
};

}  // namespace harmony
