#include "gguf/gguf.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace corrin_core::gguf {
namespace {

struct ArchRow {
  std::string_view name;
  std::string_view debug;
};

constexpr std::array<ArchRow, kGGUFArchitectureCount> kArchRows = {{
    {"llama", "Llama"},
    {"mpt", "Mpt"},
    {"gptneox", "Gptneox"},
    {"gptj", "Gptj"},
    {"gpt2", "Gpt2"},
    {"bloom", "Bloom"},
    {"falcon", "Falcon"},
    {"mamba", "Mamba"},
    {"rwkv", "Rwkv"},
    {"phi2", "Phi2"},
    {"phi3", "Phi3"},
    {"starcoder2", "Starcoder2"},
    {"qwen2", "Qwen2"},
    {"qwen3", "Qwen3"},
    {"qwen3moe", "Qwen3MoE"},
    {"mistral3", "Mistral3"},
}};

// 0 unread, 1 off, 2 on.
std::atomic<int> g_debug{0};

}  // namespace

std::string_view to_string(GGUFArchitecture arch) {
  return kArchRows[static_cast<std::size_t>(arch)].name;
}

std::string_view debug_text(GGUFArchitecture arch) {
  return kArchRows[static_cast<std::size_t>(arch)].debug;
}

Result<GGUFArchitecture> from_value(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < kArchRows.size(); ++i)
    if (kArchRows[i].name == lower) return static_cast<GGUFArchitecture>(i);
  return tl::unexpected(
      Error::msg("Unknown GGUF architecture `" + std::string(text) + "`"));
}

bool debug_enabled() {
  int v = g_debug.load(std::memory_order_relaxed);
  if (v == 0) {
    const char* env = std::getenv("CORRIN_DEBUG");
    bool on = env != nullptr && std::string_view(env).find('1') != std::string_view::npos;
    int expected = 0;
    g_debug.compare_exchange_strong(expected, on ? 2 : 1, std::memory_order_relaxed);
    v = g_debug.load(std::memory_order_relaxed);
  }
  return v == 2;
}

void set_debug_enabled(bool on) { g_debug.store(on ? 2 : 1, std::memory_order_relaxed); }

}  // namespace corrin_core::gguf
