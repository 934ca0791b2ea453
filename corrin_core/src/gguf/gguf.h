// The model architectures a GGUF file can declare in "general.architecture",
// and the engine's debug switch that the GGUF readers consult.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessra_core/error.h"

namespace corrin_core::gguf {

using tessra_core::Error;
using tessra_core::Result;

// Which variants the loader can build is the loader's business; this list
// knows every architecture a file may name.
enum class GGUFArchitecture : uint8_t {
  Llama,
  Mpt,
  Gptneox,
  Gptj,
  Gpt2,
  Bloom,
  Falcon,
  Mamba,
  Rwkv,
  Phi2,
  Phi3,
  Starcoder2,
  Qwen2,
  Qwen3,
  Qwen3MoE,
  Mistral3,
};

inline constexpr std::size_t kGGUFArchitectureCount = 16;

// The metadata name, all lower case ("qwen2", "qwen3moe"): what callers put in
// front of architecture-specific keys.
std::string_view to_string(GGUFArchitecture arch);
// The variant name as written above ("Qwen2", "Qwen3MoE").
std::string_view debug_text(GGUFArchitecture arch);

// ASCII letters are folded to lower case before the whole text is compared
// with the metadata names; anything else fails with
// "Unknown GGUF architecture `{text as given}`".
[[nodiscard]] Result<GGUFArchitecture> from_value(std::string_view text);

// The engine's debug switch: on when CORRIN_DEBUG holds the character 1
// anywhere in its value, read once per process on first use. While on, the
// GGUF readers write their tensor list and log the whole tokenizer.
// Thread-safe (relaxed loads).
bool debug_enabled();
// Overrides the switch for the rest of the process (tests).
void set_debug_enabled(bool on);

}  // namespace corrin_core::gguf
