// Repair of a model repository's folder in the model-hub cache before the
// model is loaded from it. Each step is best effort: it reports what it did,
// or failed to do, only in the log (target "zorel::hf_cache") and never fails
// its caller. Blocking file-system calls; no locks; no state between calls.
//
// Layout known here, for the repository org/name:
//   <cache>/models--org--name/blobs/<hash>          contents
//   <cache>/models--org--name/blobs/<hash>.part     a download in progress
//   <cache>/models--org--name/blobs/<hash>.lock     a download lock
//   <cache>/models--org--name/snapshots/<rev>/<file> normally a link to a blob
//   <cache>/models--org--name/refs/main              the main revision id
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorel {

// The cache directory: HUGGINGFACE_HUB_CACHE, else $HF_HOME/hub, else
// ~/.cache/huggingface/hub; each candidate is created when missing and taken
// when it then is a directory. Nothing when no candidate works.
std::optional<std::filesystem::path> hf_cache_dir();

// "models--" + the repository id with every "/" replaced by "--", inside the
// cache directory; nothing without a cache directory. Does not test that the
// folder exists.
std::optional<std::filesystem::path> model_cache_path(std::string_view repo_id);

// Removes every download lock in blobs, and every partial download whose
// complete blob is already present.
void clean_stale_lock_files(std::string_view repo_id);

// Replaces snapshot entries that no longer resolve (a link whose blob is
// gone, for one) by a hard link to, or a copy of, their blob, and writes
// refs/main when it is missing.
void repair_hf_cache_symlinks(std::string_view repo_id);

// Makes each of `files` present in the main revision's snapshot when blobs
// holds exactly one usable blob.
void ensure_snapshot_entries(std::string_view repo_id, const std::vector<std::string>& files);

}  // namespace zorel
