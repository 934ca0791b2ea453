#include "gguf/chat_template.h"

#include "utils/gguf_metadata.h"
#include "utils/log_target.h"

namespace corrin_core::gguf {

Result<std::optional<std::string>> get_gguf_chat_template(const Content& content) {
  utils::ContentMetadata md{"tokenizer", content.metadata()};
  auto tmpl = TRY(md.get_option_value<std::string>("chat_template"));
  if (!tmpl) return std::optional<std::string>{};
  std::string shown;
  shown.reserve(tmpl->size());
  for (char c : *tmpl) {
    if (c == '\n')
      shown += "\\n";
    else
      shown += c;
  }
  utils::log_target("corrin_core::gguf::chat_template")
      ->info("Discovered and using GGUF chat template: `{}`", shown);
  return tmpl;
}

}  // namespace corrin_core::gguf
