// Memory extraction: the two chat messages that ask the on-device model for
// note operations, the tolerant reading of its answer into at most three
// validated operations, note names from free text, and applying the
// operations to the memory store. No model call, lock or event here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brain/chat.h"
#include "brain/memory.h"

namespace zorel_zorel_lib::brain {

inline constexpr std::size_t kMaxOps = 3;

// One operation as the model wrote it.
struct RawOp {
  std::string op;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> description;
  std::optional<std::string> body;
};

struct Fact {
  std::string name;
  std::string description;  // one line, 1 to 120 characters
  std::string body;         // trimmed, 1 to 600 characters
  Kind kind = Kind::AboutMe;
};

struct SaveOp {
  Fact fact;
};
struct ForgetOp {
  std::string name;
};
using Op = std::variant<SaveOp, ForgetOp>;

extern const char* const EXTRACTION_INSTRUCTIONS;

std::vector<ChatMessage> extraction_messages(std::string_view message, std::string_view reply,
                                             const std::vector<Entry>& notes);
// Never fails: an unreadable answer gives no operations.
std::vector<Op> parse_ops(std::string_view completion);
std::optional<Op> validate(RawOp raw);
// True when the sanitiser would redact nothing in the text.
bool clean(std::string_view text);
std::string slug_for(std::string_view text);

struct Applied {
  std::vector<Change> changes;
  std::optional<MemoryError> full;  // the store's full error, when a save hit the limit
};
// Applies the operations in order; stops at the store's full error. Other
// failed saves are logged as "memory not saved: {}" and skipped.
Applied apply(const MemoryStore& store, std::vector<Op> ops, Source source);

}  // namespace zorel_zorel_lib::brain
