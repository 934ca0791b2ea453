// The Harmony chat format: every turn is a message
//
//   <|start|>AUTHOR[ to=RECIPIENT]<|channel|>CHANNEL[ to=RECIPIENT][ <|constrain|>TYPE]<|message|>TEXT END
//
// where END is <|end|>, <|call|> (an assistant message addressed to a tool) or
// <|return|> (the last message of an answer). An `Encoding` ties the format's
// seven special tokens to the ids of a token table and renders messages into
// ids; `StreamableParser` (parser.h) reads generated ids back into messages.
//
// An Encoding is immutable after construction; copies share its tables, and
// it may be used from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harmony/error.h"

namespace harmony {

enum class SpecialToken : uint8_t { Start, End, Message, Channel, Constrain, Return, Call };
inline constexpr std::size_t kSpecialTokenCount = 7;

// "<|start|>", "<|end|>", "<|message|>", "<|channel|>", "<|constrain|>",
// "<|return|>", "<|call|>".
std::string_view text_of(SpecialToken t);

struct Message {
  std::string author;                       // "system", "user", "assistant" or a tool's name
  std::optional<std::string> recipient;     // such as "functions.get_weather"
  std::optional<std::string> channel;       // "analysis", "commentary", "final", ...
  std::optional<std::string> content_type;  // such as "json" (written after <|constrain|>)
  std::string content;

  friend bool operator==(const Message&, const Message&) = default;
};

class Encoding {
 public:
  // `pieces[id]` holds the raw bytes of token `id`. The special tokens are the
  // entries whose bytes equal their text (the first such entry when a text
  // appears twice); each of the seven must be present. Special tokens are never
  // produced for ordinary text.
  [[nodiscard]] static Result<Encoding> from_vocabulary(std::string name,
                                                        std::vector<std::string> pieces);

  const std::string& name() const;
  std::size_t vocabulary_size() const;
  uint32_t id_of(SpecialToken t) const;
  // The special token an id stands for, if any.
  std::optional<SpecialToken> special_of(uint32_t id) const;
  // The raw bytes of a token; fails for an id outside the table.
  [[nodiscard]] Result<std::string_view> token_bytes(uint32_t id) const;

  // Ordinary tokens for `text`, longest piece first at each position; fails
  // when some byte has no piece.
  [[nodiscard]] Result<std::vector<uint32_t>> encode_text(std::string_view text) const;
  // The bytes of `ids`, special tokens written as their text.
  [[nodiscard]] Result<std::string> decode(std::span<const uint32_t> ids) const;

  // One message. The author and every header field present must be non-empty
  // and free of white space and of "<|"; the content may be any text.
  [[nodiscard]] Result<std::vector<uint32_t>> render(const Message& m) const;
  [[nodiscard]] Result<std::vector<uint32_t>> render_conversation(
      std::span<const Message> messages) const;
  // The conversation followed by <|start|> and `next_author`, ready for the
  // model to write the next message's header.
  [[nodiscard]] Result<std::vector<uint32_t>> render_conversation_for_completion(
      std::span<const Message> messages, std::string_view next_author) const;

 private:
  struct Tables;
  explicit Encoding(std::shared_ptr<const Tables> t) : tables_(std::move(t)) {}
  Result<void> append_text(std::vector<uint32_t>& out, std::string_view text) const;
  std::shared_ptr<const Tables> tables_;
};

}  // namespace harmony
