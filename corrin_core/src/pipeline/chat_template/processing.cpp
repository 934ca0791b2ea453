#include "pipeline/chat_template/processing.h"

#include "pipeline/inputs_processor/text_models_inputs_processor.h"
#include "tokenizers/tokenizer.h"

namespace corrin_core::pipeline {

using tessra_core::Error;
using tessra_core::Result;

namespace {

std::optional<std::string> token_text(const std::optional<BeginEndUnkPadTok>& t) {
  if (!t) return std::nullopt;
  return t->text();
}

}  // namespace

std::shared_ptr<InputsProcessor> BasicProcessor::inputs_processor() const {
  return std::make_shared<TextInputsProcessor>();
}

MessageValue flatten_content(MessageValue content) {
  const auto* parts = content.list();
  if (!parts) return content;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it != part.end() && it->is_string()) return MessageValue{it->get<std::string>()};
  }
  return MessageValue{std::vector<nlohmann::ordered_json>{}};
}

Result<std::string> apply_chat_template(const ProcessorSource& pipeline,
                                        std::vector<MessageMap> messages,
                                        bool add_generation_prompt,
                                        std::optional<bool> enable_thinking,
                                        std::optional<EffortLevel> reasoning_effort,
                                        TemplateAction action, std::vector<Tool> tools) {
  if (action == TemplateAction::FlattenText) {
    for (auto& m : messages)
      if (MessageValue* content = m.find("content")) *content = flatten_content(std::move(*content));
  }
  const auto record = pipeline.get_chat_template();
  if (!record)
    return tl::unexpected(
        Error::msg("`apply_chat_template` expects the pipeline to have a chat template."));
  if (!record->chat_template)
    return tl::unexpected(Error::msg(
        "The model's tokenizer configuration has no chat template; only prompts are accepted, "
        "not messages."));
  return apply_chat_template_to(std::move(messages), add_generation_prompt, enable_thinking,
                                reasoning_effort, *record->chat_template,
                                token_text(record->bos_token), token_text(record->eos_token),
                                token_text(record->unk_token), std::move(tools));
}

Result<PromptTokens> Processor::process(const ProcessorSource& pipeline,
                                        std::vector<MessageMap> messages,
                                        bool add_generation_prompt, bool add_special_tokens,
                                        std::optional<bool> enable_thinking,
                                        std::optional<EffortLevel> reasoning_effort,
                                        std::vector<Tool> tools) const {
  std::string prompt =
      TRY(apply_chat_template(pipeline, std::move(messages), add_generation_prompt, enable_thinking,
                              reasoning_effort, TemplateAction::KeepContent, std::move(tools)));

  // A template that writes the bos text itself must not get a second one
  // from the tokenizer.
  bool add_special = add_special_tokens;
  if (add_special) {
    const auto record = pipeline.get_chat_template();
    if (record && record->bos_token && prompt.starts_with(record->bos_token->text()))
      add_special = false;
  }

  const auto tokenizer = pipeline.tokenizer();
  if (!tokenizer)
    return tl::unexpected(
        Error::msg("Default `Processor::process` requires the model to have a tokenizer."));
  auto ids = tokenizer->encode(prompt, add_special);
  if (!ids) return tl::unexpected(Error::msg(ids.error().text));
  return PromptTokens{std::move(*ids), std::move(prompt)};
}

}  // namespace corrin_core::pipeline
