// The hub's home and cache directories. Apart from the hub access (hf.h),
// which resolves the access token, because the token resolution in turn
// looks for the token file in the hub home.
//
// Both read the environment afresh, share no mutable state and may run on
// any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace corrin_core::pipeline::hf {

// HF_HOME, else <home>/.cache/huggingface; HF_HUB_CACHE, else <hub home>/hub.
// The directory is created (a failure is logged, and the path returned all
// the same); absent only when no home is known.
std::optional<std::filesystem::path> hf_home_dir();
std::optional<std::filesystem::path> hf_hub_cache_dir();

}  // namespace corrin_core::pipeline::hf
