// Feeds arbitrary bytes to the readers of tokenizer_config.json and
// generation_config.json: every input must end in a record or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/chat_template/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = corrin_core::pipeline::ChatTemplate::from_json_text(text);
  if (!t) (void)t.error().message();
  auto g = corrin_core::pipeline::GenerationConfig::from_json_text(text);
  if (!g) (void)g.error().message();
  return 0;
}
