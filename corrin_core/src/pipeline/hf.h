// Where a model identifier becomes local files: a local directory, the hub
// cache in offline mode (HF_HUB_OFFLINE), or the hub through the hub client,
// which downloads into the cache. Hub failures become one advice-bearing
// message.
//
// Every function reads the environment and the file system afresh and shares
// no mutable state; all may run on any thread. They block on I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/api.h"
#include "pipeline/hf_dirs.h"
#include "pipeline/loaders.h"
#include "tessra_core/error.h"

namespace corrin_core::pipeline::hf {

using HubClient = hub::Client;
using HubRepo = hub::Repo;
using HubRepoRef = hub::RepoRef;
using HubCache = hub::Cache;
using HubCacheRepo = hub::CacheRepo;
using HubError = hub::Error;
using tessra_core::Error;
template <class T>
using Result = tessra_core::Result<T>;

// The process-wide cache location the loaders set on their first hub load.
// Set once; later calls to set change nothing and return false.
std::optional<HubCache> global_hf_cache();
bool set_global_hf_cache(HubCache cache);

// HF_HUB_OFFLINE trimmed and lower-cased is "1", "true", "yes" or "on".
bool is_hf_hub_offline();
HubRepoRef offline_repo(std::string_view model_id, std::string_view revision);
// The cache view under hf_hub_cache_dir (or the client's default cache).
HubCacheRepo offline_cache_repo(std::string_view model_id, std::string_view revision);
// Every file of the cached snapshot of this revision, relative, "/"-separated.
std::vector<std::string> offline_snapshot_files(std::string_view model_id,
                                                std::string_view revision);

// A hub client with the token of the source; the hub cache directory, when
// one is determinable, wins over cache_dir and the global cache.
[[nodiscard]] Result<HubClient> build_api_with_cache(const TokenSource& token_source,
                                                     bool progress,
                                                     std::optional<std::filesystem::path> cache_dir);

[[nodiscard]] Result<std::vector<std::string>> list_repo_files(const HubRepo& repo,
                                                               std::string_view model_id,
                                                               bool strict,
                                                               std::string_view revision);
[[nodiscard]] Result<std::filesystem::path> get_file(const HubRepo& repo,
                                                     std::string_view model_id,
                                                     std::string_view file,
                                                     std::string_view revision);
// As get_file, but a file that does not exist is absent, and hub failures
// other than 404 come back as the client's error, unchanged.
[[nodiscard]] tl::expected<std::optional<std::filesystem::path>, HubError> try_get_file(
    const HubRepo& repo, std::string_view model_id, std::string_view file,
    std::string_view revision);
// True when every file is present locally (directory or cache); never asks
// the hub.
bool files_cached_locally(std::string_view model_id, std::string_view revision,
                          const std::vector<std::string>& files);

Error hf_api_error(std::string_view model_id, std::optional<std::string_view> file,
                   std::string_view revision, const HubError& error);
std::optional<uint16_t> api_error_status_code(const HubError& error);
// The number after the first "status code " in a text.
std::optional<uint16_t> parse_status_code(std::string_view text);
Error hf_error(std::string_view model_id, std::optional<std::string_view> file,
               std::string_view revision, std::optional<uint16_t> status,
               std::string_view details);
Error local_file_missing_error(std::string_view model_id, std::string_view file);
Error offline_missing_file_error(std::string_view model_id, std::string_view file,
                                 std::string_view revision);
Error offline_missing_snapshot_error(std::string_view model_id, std::string_view revision);

}  // namespace corrin_core::pipeline::hf
