#include "tools/format_parser.h"

namespace corrin_core {

const char* to_string(ToolCallFormat f) {
  switch (f) {
    case ToolCallFormat::Qwen: return "Qwen";
    case ToolCallFormat::Llama: return "Llama";
    case ToolCallFormat::Liquid: return "Liquid";
    case ToolCallFormat::MistralNemo: return "MistralNemo";
    case ToolCallFormat::Hunyuan: return "Hunyuan";
    case ToolCallFormat::DeepSeek: return "DeepSeek";
    case ToolCallFormat::Gemma4: return "Gemma4";
    case ToolCallFormat::Harmony: return "Harmony";
  }
  return "Harmony";
}

}  // namespace corrin_core
