// The per-request tool-call matcher: decides while the output streams whether
// it may still become a tool call, and at the end separates content from calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corrin_core/tools.h"

namespace corrin_core {

// Per request: decides while the output streams whether it may still become a
// tool call, and at the end turns it into content and call records under the
// request's tool choice. Immutable after construction; safe to share between
// threads. Knows every registered tool-call format.
class ToolCallingMatcher {
 public:
  struct CallsWithContent {
    std::optional<std::string> content;
    std::vector<ToolCallResponse> calls;
  };

  // Fails when the choice names a tool that is not offered, forces a hosted
  // tool, or allows no tool at all.
  [[nodiscard]] static Result<ToolCallingMatcher> new_with_format(
      ToolChoice choice, const std::optional<std::vector<Tool>>& tools);

  // For the whole output so far: (may still become a tool call, already is a
  // complete tool call).
  [[nodiscard]] Result<std::pair<bool, bool>> prefix_could_be_tool(std::string_view text) const;
  // For the whole output: the content outside the calls, and the calls to
  // offered tools. Fails when the choice demands a call and none was made,
  // unless `output_finished` is false: a streamed answer still unfinished may
  // yet make its call.
  [[nodiscard]] Result<CallsWithContent> get_call_with_content(std::string_view text,
                                                               bool output_finished = true) const;

  const ToolChoice& tool_choice() const { return choice_; }
  // The tools the model may call under the choice; null when there are none.
  const std::shared_ptr<const std::vector<Tool>>& tools() const { return tools_; }
  const std::optional<std::unordered_set<std::string>>& allowed_names() const { return allowed_; }

 private:
  ToolCallingMatcher(ToolChoice c, std::optional<std::unordered_set<std::string>> a,
                     std::shared_ptr<const std::vector<Tool>> t)
      : choice_(std::move(c)), allowed_(std::move(a)), tools_(std::move(t)) {}

  ToolChoice choice_;
  std::optional<std::unordered_set<std::string>> allowed_;
  std::shared_ptr<const std::vector<Tool>> tools_;
};

}  // namespace corrin_core
