// The chat template a GGUF model stores in its metadata ("tokenizer.chat_template").
#pragma once

#include <optional>
#include <string>

#include "gguf/content.h"

namespace corrin_core::gguf {

// The stored template, unchanged; nothing (and no log line) when the key is
// absent; the key-and-reason error when it is not a string. A found template
// is logged at information level with its line feeds written as \n.
[[nodiscard]] Result<std::optional<std::string>> get_gguf_chat_template(const Content& content);

}  // namespace corrin_core::gguf
