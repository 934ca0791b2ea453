// Turning the messages of a chat request into the prompt text and its token
// ids. Every loaded model offers a Processor; text models use BasicProcessor.
// Processors of other model kinds render through apply_chat_template with
// their own TemplateAction.
//
// Stateless; the template record and the tokenizer are shared read-only
// objects of the pipeline, so calls may run on any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corrin_core/tools.h"
#include "pipeline/chat_template/messages.h"
#include "pipeline/chat_template/records.h"
#include "pipeline/chat_template/rendering.h"
#include "tessra_core/error.h"

namespace tokenizers {
class Tokenizer;
}

namespace corrin_core::pipeline {

class InputsProcessor;

// The two things a processor reads of a loaded model. The pipeline
// implements it; neither operation changes anything or fails.
class ProcessorSource {
 public:
  virtual ~ProcessorSource() = default;
  // The model's tokenizer-configuration record, or none.
  virtual std::shared_ptr<const ChatTemplate> get_chat_template() const = 0;
  // The model's tokenizer, or none.
  virtual std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const = 0;
};

// What apply_chat_template does with message content before rendering.
enum class TemplateAction {
  KeepContent = 0,  // messages go to the template as they are
  FlattenText = 1,  // every "content" is reduced by flatten_content
};

// Prompt token ids and the prompt text.
using PromptTokens = std::pair<std::vector<uint32_t>, std::string>;

class Processor {
 public:
  virtual ~Processor() = default;
  // Renders the messages through the model's chat template and tokenizes the
  // prompt. Special tokens are added when asked, except when the prompt
  // already starts with the template's bos text (the text stays in the prompt).
  [[nodiscard]] virtual tessra_core::Result<PromptTokens> process(
      const ProcessorSource& pipeline, std::vector<MessageMap> messages, bool add_generation_prompt,
      bool add_special_tokens, std::optional<bool> enable_thinking,
      std::optional<EffortLevel> reasoning_effort, std::vector<Tool> tools) const;
  // Special token texts the processor puts into prompts.
  virtual std::vector<std::string> get_special_tokens() const = 0;
  virtual TemplateAction template_action() const = 0;
  // What turns this processor's sequences into model inputs on every step.
  virtual std::shared_ptr<InputsProcessor> inputs_processor() const = 0;
};

// The processor of text models.
class BasicProcessor final : public Processor {
 public:
  std::vector<std::string> get_special_tokens() const override { return {}; }
  TemplateAction template_action() const override { return TemplateAction::KeepContent; }
  // The text inputs processor.
  std::shared_ptr<InputsProcessor> inputs_processor() const override;
};

// The prompt text of the messages rendered with the model's chat template
// (apply_chat_template_to), after `action` is applied to their content.
// Fails when the model has no chat template record or the record has no
// template, and with the rendering's errors.
[[nodiscard]] tessra_core::Result<std::string> apply_chat_template(
    const ProcessorSource& pipeline, std::vector<MessageMap> messages, bool add_generation_prompt,
    std::optional<bool> enable_thinking, std::optional<EffortLevel> reasoning_effort,
    TemplateAction action, std::vector<Tool> tools);

// A text stays; a list becomes the first part's "text" string (other parts
// dropped), or an empty list when no part has one.
MessageValue flatten_content(MessageValue content);

}  // namespace corrin_core::pipeline
