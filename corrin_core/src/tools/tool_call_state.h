// What a sequence needs of its tool-call state: whether a demanded call is
// still missing, the token feed, and the content and reasoning the strategy
// reads out of the output. The tool-call strategies implement it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corrin_core {

class ToolCallState {
 public:
  virtual ~ToolCallState() = default;
  // The request's tool choice demands a call and none has satisfied it yet.
  virtual bool call_required_and_unsatisfied() const = 0;
  virtual void observe_token(uint32_t token, std::span<const uint8_t> bytes) = 0;
  virtual std::optional<std::string> content_delta() = 0;
  virtual std::optional<std::string> reasoning_delta() = 0;
  virtual std::optional<std::string> content() const = 0;
  virtual std::optional<std::string> reasoning_content() const = 0;
};

// The output constraint of a request as the grammar layer matches it; opaque
// to the sequence.
class SequenceRecognizer {
 public:
  virtual ~SequenceRecognizer() = default;
};

}  // namespace corrin_core
