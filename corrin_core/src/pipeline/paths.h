// Adapter files of a model, and the chat-template location.
#pragma once

#include <optional>
#include <string>

#include "pipeline/adapter_paths.h"
#include "pipeline/chat_template/records.h"
#include "tessra_core/error.h"

namespace corrin_core::pipeline {

class ModelPaths;

// A model's chat template with its special tokens, from (highest first) the
// processor configuration, the explicit .jinja file, the literal template or
// the model's template file (tokenizer_config.json or a .jinja file), the
// repository's template file, and the user's template file. A result without
// a template is valid: the model then takes prompts only. Reads every file
// afresh on the calling thread.
[[nodiscard]] tessra_core::Result<ChatTemplate> get_chat_template(
    const ModelPaths& paths, const std::optional<std::string>& jinja_explicit,
    const std::optional<std::string>& repo_template_file,
    const std::optional<std::string>& user_template_file,
    std::optional<std::string> literal_template);

}  // namespace corrin_core::pipeline
