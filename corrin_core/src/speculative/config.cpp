#include "speculative/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "pipeline/hf.h"

namespace corrin_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRevision = "main";

// The hub branch: fetches what the drafter loader reads and answers the
// snapshot folder they landed in.
Result<fs::path> resolve_hf_mtp_path(const std::string& model_id) {
  namespace hf = pipeline::hf;
  hf::HubClient api =
      TRY(hf::build_api_with_cache(pipeline::TokenSource{pipeline::TokenSource::HubCacheToken{}},
                                   true, std::nullopt));
  const hf::HubRepo repo =
      api.repo(hf::HubRepoRef{model_id, hub::RepoType::Model, std::string(kRevision)});
  const fs::path config = TRY(hf::get_file(repo, model_id, "config.json", kRevision));
  const std::vector<std::string> weights =
      mtp_weight_files(TRY(hf::list_repo_files(repo, model_id, true, kRevision)));
  if (weights.empty())
    return tl::unexpected(
        Error::msg(fmt::format("MTP model `{}` does not contain safetensors weights", model_id)));
  for (const auto& name : weights) TRY(hf::get_file(repo, model_id, name, kRevision));
  auto gen = hf::try_get_file(repo, model_id, "generation_config.json", kRevision);
  if (!gen) return tl::unexpected(Error::msg(gen.error().text()));
  if (!config.has_parent_path())
    return tl::unexpected(
        Error::msg(fmt::format("config path has no parent: \"{}\"", config.string())));
  return config.parent_path();
}

}  // namespace

std::vector<std::string> mtp_weight_files(const std::vector<std::string>& listing) {
  std::vector<std::string> names;
  for (const auto& n : listing)
    if (n.ends_with(".safetensors")) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

Result<fs::path> MtpConfig::resolve_path() const {
  fs::path path(model_id);
  std::error_code ec;
  // Anything the file system reports (following links) is taken as it is,
  // even a folder without weights.
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::exists(st)) return path;
  if (!model_id.empty() && (model_id.front() == '.' || model_id.front() == '/')) return path;
  return resolve_hf_mtp_path(model_id);
}

}  // namespace corrin_core
