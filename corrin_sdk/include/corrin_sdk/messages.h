// The chat request builder: ordered messages and the request's settings,
// turned by the Model handle into one engine request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corrin_core/request.h"
#include "corrin_core/sampler.h"
#include "corrin_core/tools.h"

namespace corrin_sdk {

struct TextMessageRole {
  struct User {};
  struct Assistant {};
  struct System {};
  struct Tool {};
  struct Custom { std::string role; };
  std::variant<User, Assistant, System, Tool, Custom> value;

  static TextMessageRole user() { return {User{}}; }
  static TextMessageRole assistant() { return {Assistant{}}; }
  static TextMessageRole system() { return {System{}}; }
  static TextMessageRole tool() { return {Tool{}}; }
  static TextMessageRole custom(std::string r) { return {Custom{std::move(r)}}; }
  std::string to_string() const;
};

struct RequestBuilder {
  corrin_core::SamplingParams sampling_params = default_sampling();
  std::optional<std::size_t> max_tool_rounds;
  std::optional<std::shared_ptr<const corrin_core::AgentToolApprovalHandler>> approval_handler;
  std::optional<corrin_core::WebSearchOptions> web_search_options;
  std::vector<corrin_core::ChatMessage> messages;
  std::vector<std::shared_ptr<const corrin_core::CustomLogitsProcessor>> logits_processors;
  std::vector<corrin_core::Tool> tools;
  std::vector<corrin_core::File> input_files;
  std::optional<corrin_core::ShellOptions> shell_options;
  std::optional<std::vector<corrin_core::RequestedFile>> files;
  std::optional<std::string> tool_dispatch_url;
  std::optional<std::string> session_id;
  corrin_core::ToolChoice tool_choice{};  // the default mode
  corrin_core::Constraint constraint;
  bool enable_code_execution = false;
  bool enable_shell = false;
  bool agentic_flag_b = false;
  bool truncate_sequence = false;
  std::optional<bool> enable_thinking;

  // Sampling as a new builder has it: the engine's defaults throughout.
  static corrin_core::SamplingParams default_sampling();

  // Appends {"role": role, "content": text}.
  RequestBuilder add_message(TextMessageRole role, const std::string& text) &&;
  RequestBuilder&& set_sampling(corrin_core::SamplingParams p) && {
    sampling_params = std::move(p);
    return std::move(*this);
  }
};

}  // namespace corrin_sdk
