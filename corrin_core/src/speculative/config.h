// The settings that switch multi-token-prediction speculative decoding on
// for a loaded model, and where the assistant model's weights are found.
// Plain values; copies own their text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessra_core/error.h"

namespace corrin_core {

using tessra_core::Error;
using tessra_core::Result;

// The MTP assistant (drafter) of a model.
struct MtpConfig {
  // Tokens drafted per step; absent: the drafter's loader reads it from the
  // assistant's "generation_config.json" and falls back to 6.
  std::optional<std::size_t> n_predict;
  // A local directory, or a model-hub repository id.
  std::string model_id;

  // The directory that holds the assistant's "config.json" and weights. An
  // existing path, or one that begins with "." or "/", is taken as local
  // without further checks; anything else (an empty id too) is a hub
  // repository whose configuration, weights and optional generation
  // configuration are fetched into the hub cache first. Blocks on file-system
  // and network I/O.
  [[nodiscard]] Result<std::filesystem::path> resolve_path() const;

  bool operator==(const MtpConfig&) const = default;
};

// Moved into the pipeline when attached.
struct SpeculativeConfig {
  std::optional<MtpConfig> mtp;  // absent: speculative decoding off
};

// The weight files an assistant repository's listing offers: the names
// ending in ".safetensors", ascending by byte order.
std::vector<std::string> mtp_weight_files(const std::vector<std::string>& listing);

}  // namespace corrin_core
