#include "pipeline/hf.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "pipeline/hf_dirs.h"
#include "utils/env_text.h"
#include "utils/log_target.h"
#include "utils/tokens.h"

namespace fs = std::filesystem;

namespace corrin_core::pipeline::hf {

namespace {

constexpr const char* kTarget = "corrin_core::pipeline::hf";
constexpr const char* kOffline = "HF_HUB_OFFLINE";

std::shared_ptr<spdlog::logger> log() { return utils::log_target(kTarget); }

Error message(std::string text) { return Error::msg(std::move(text)); }

bool names_existing_path(std::string_view model_id) {
  std::error_code ec;
  return fs::exists(fs::path(model_id), ec);
}

// An identifier that reads as a file-system path rather than a hub id.
bool looks_like_path(std::string_view id) {
  if (id.empty()) return false;
  if (id.front() == '/' || id.front() == '~') return true;
  bool first = true;
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view part = id.substr(start, end - start);
    if (!part.empty()) {
      if (part == "..") return true;
      if (first && part == ".") return true;
      if (part != ".") first = false;
    }
    start = end + 1;
  }
  return false;
}

HubCache default_cache() { return HubCache::from_env(); }

std::mutex& global_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<HubCache>& global_slot() {
  static std::optional<HubCache> slot;
  return slot;
}

}  // namespace

std::optional<HubCache> global_hf_cache() {
  std::lock_guard lock(global_mu());
  return global_slot();
}

bool set_global_hf_cache(HubCache cache) {
  std::lock_guard lock(global_mu());
  if (global_slot()) return false;
  global_slot() = std::move(cache);
  return true;
}

bool is_hf_hub_offline() {
  auto v = utils::env_text(kOffline);
  if (!v) return false;
  std::string s(utils::trim_unicode(*v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

HubRepoRef offline_repo(std::string_view model_id, std::string_view revision) {
  return HubRepoRef{std::string(model_id), hub::RepoType::Model, std::string(revision)};
}

HubCacheRepo offline_cache_repo(std::string_view model_id, std::string_view revision) {
  HubCache cache = hf_hub_cache_dir() ? HubCache(*hf_hub_cache_dir()) : default_cache();
  return cache.repo(offline_repo(model_id, revision));
}

std::vector<std::string> offline_snapshot_files(std::string_view model_id,
                                                std::string_view revision) {
  std::vector<std::string> files;
  auto root = hf_hub_cache_dir();
  if (!root) return files;
  const fs::path folder = *root / offline_repo(model_id, revision).folder_name();
  std::string commit(revision);
  {
    std::ifstream f(folder / "refs" / std::string(revision), std::ios::binary);
    if (f) {
      std::ostringstream ss;
      ss << f.rdbuf();
      if (!f.bad()) commit = std::string(utils::trim_unicode(ss.str()));
    }
  }
  const fs::path snapshot = folder / "snapshots" / commit;
  std::error_code ec;
  if (!fs::is_directory(snapshot, ec)) return files;
  // Depth-first, links followed; a failure part-way keeps what was found.
  fs::recursive_directory_iterator it(
      snapshot, fs::directory_options::follow_directory_symlink, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    std::string rel = utils::lossy_utf8(it->path().lexically_relative(snapshot).native());
    for (char& c : rel)
      if (c == '\\') c = '/';
    files.push_back(std::move(rel));
  }
  return files;
}

Result<HubClient> build_api_with_cache(const TokenSource& token_source, bool progress,
                                       std::optional<fs::path> cache_dir) {
  auto token = utils::get_token(token_source);
  if (!token) return tl::unexpected(message(token.error().message()));
  HubCache start = cache_dir              ? HubCache(*cache_dir)
                   : global_hf_cache()    ? *global_hf_cache()
                   : hf_hub_cache_dir()   ? HubCache(*hf_hub_cache_dir())
                                          : default_cache();
  hub::ClientBuilder builder(std::move(start));
  builder.with_progress(progress).with_token(*token);
  if (auto dir = hf_hub_cache_dir()) builder.with_cache_dir(*dir);
  auto client = builder.build();
  if (!client) return tl::unexpected(message(client.error().text()));
  return std::move(*client);
}

Result<std::vector<std::string>> list_repo_files(const HubRepo& repo, std::string_view model_id,
                                                 bool strict, std::string_view revision) {
  if (names_existing_path(model_id)) {
    std::error_code ec;
    fs::directory_iterator it{fs::path(model_id), ec};
    if (ec)
      return tl::unexpected(message(fmt::format("Cannot list local model directory `{}`: {}",
                                                model_id, utils::os_error_text(ec.value()))));
    std::vector<std::string> names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().native();
      if (utils::is_valid_utf8(name)) names.push_back(std::move(name));
    }
    return names;
  }
  if (is_hf_hub_offline()) {
    auto files = offline_snapshot_files(model_id, revision);
    if (!files.empty()) return files;
    if (strict) return tl::unexpected(offline_missing_snapshot_error(model_id, revision));
    log()->warn("`{}` is set and no local Hugging Face cache was found for `{}` (revision `{}`)",
                kOffline, model_id, revision);
    return std::vector<std::string>{};
  }
  auto info = repo.info();
  if (info) {
    std::vector<std::string> names;
    for (auto& s : info->siblings) names.push_back(std::move(s.rfilename));
    return names;
  }
  auto status = api_error_status_code(info.error());
  if (strict || status == 401 || status == 403 || status == 404)
    return tl::unexpected(hf_api_error(model_id, std::nullopt, revision, info.error()));
  log()->warn("Could not get directory listing from Hugging Face for `{}`: {}", model_id,
              info.error().text());
  return std::vector<std::string>{};
}

Result<fs::path> get_file(const HubRepo& repo, std::string_view model_id, std::string_view file,
                          std::string_view revision) {
  if (names_existing_path(model_id)) {
    fs::path p = fs::path(model_id) / fs::path(file);
    std::error_code ec;
    if (fs::exists(p, ec)) {
      log()->trace("Loading `{}` locally at `{}`", file, p.string());
      return p;
    }
    return tl::unexpected(local_file_missing_error(model_id, file));
  }
  if (is_hf_hub_offline()) {
    if (auto p = offline_cache_repo(model_id, revision).get(std::string(file))) {
      log()->trace("Loading `{}` from local Hugging Face cache at `{}` (offline mode)", file,
                   p->string());
      return *p;
    }
    return tl::unexpected(offline_missing_file_error(model_id, file, revision));
  }
  auto got = repo.get(std::string(file));
  if (!got) return tl::unexpected(hf_api_error(model_id, file, revision, got.error()));
  return std::move(*got);
}

tl::expected<std::optional<fs::path>, HubError> try_get_file(const HubRepo& repo,
                                                             std::string_view model_id,
                                                             std::string_view file,
                                                             std::string_view revision) {
  if (names_existing_path(model_id)) {
    fs::path p = fs::path(model_id) / fs::path(file);
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    log()->trace("Loading `{}` locally at `{}`", file, p.string());
    return p;
  }
  if (is_hf_hub_offline()) return offline_cache_repo(model_id, revision).get(std::string(file));
  auto got = repo.get(std::string(file));
  if (got) return std::optional<fs::path>(std::move(*got));
  if (api_error_status_code(got.error()) == 404) return std::nullopt;
  return tl::unexpected(got.error());
}

bool files_cached_locally(std::string_view model_id, std::string_view revision,
                          const std::vector<std::string>& files) {
  if (names_existing_path(model_id)) {
    for (const auto& f : files) {
      std::error_code ec;
      if (!fs::exists(fs::path(model_id) / f, ec)) return false;
    }
    return true;
  }
  HubCache cache = global_hf_cache()    ? *global_hf_cache()
                   : hf_hub_cache_dir() ? HubCache(*hf_hub_cache_dir())
                                        : default_cache();
  const HubCacheRepo repo = cache.repo(offline_repo(model_id, revision));
  for (const auto& f : files)
    if (!repo.get(f)) return false;
  return true;
}

Error hf_api_error(std::string_view model_id, std::optional<std::string_view> file,
                   std::string_view revision, const HubError& error) {
  return hf_error(model_id, file, revision, api_error_status_code(error), error.text());
}

std::optional<uint16_t> api_error_status_code(const HubError& error) {
  const HubError* e = &error;
  while (e->kind() == HubError::Kind::Wrapped && e->inner()) e = e->inner();
  return parse_status_code(e->text());
}

std::optional<uint16_t> parse_status_code(std::string_view text) {
  constexpr std::string_view kKey = "status code ";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kKey.size());
  uint32_t value = 0;
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + static_cast<uint32_t>(text[n] - '0');
    if (value > 65535) return std::nullopt;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Error hf_error(std::string_view model_id, std::optional<std::string_view> file,
               std::string_view revision, std::optional<uint16_t> status,
               std::string_view details) {
  const std::string target =
      file ? fmt::format("`{}` for `{}` (revision `{}`)", *file, model_id, revision)
           : fmt::format("`{}` (revision `{}`)", model_id, revision);
  const char* hint = file ? "Check the model ID, revision, access token, and requested filename."
                          : "Check the model ID, revision, and access token.";
  std::string out;
  if (status == 401 || status == 403)
    out = fmt::format(
        "Could not access {} on Hugging Face (HTTP {}). Run `corrin login` or set `HF_TOKEN` if "
        "this is a private or gated repo.",
        target, *status);
  else if (status == 404)
    out = fmt::format("Could not find {} on Hugging Face (HTTP 404). {}", target, hint);
  else if (status)
    out = fmt::format("Failed to access {} on Hugging Face (HTTP {}).", target, *status);
  else
    out = fmt::format("Failed to access {} on Hugging Face.", target);
  out += ' ';
  if (looks_like_path(model_id))
    out += fmt::format("`{}` looks like a local path, but that path does not exist.", model_id);
  else
    out += fmt::format(
        "No local directory exists at `{}`, so corrin treated it as a Hugging Face model ID.",
        model_id);
  bool cache_hint = false;
  if (!is_hf_hub_offline()) {
    if (file) {
      if (offline_cache_repo(model_id, revision).get(std::string(*file))) {
        out += fmt::format(
            " `{}` is present in the local Hugging Face cache. If you are offline, set `{}=1` to "
            "use cached files only.",
            *file, kOffline);
        cache_hint = true;
      }
    } else if (!offline_snapshot_files(model_id, revision).empty()) {
      out += fmt::format(
          " A local Hugging Face snapshot exists for revision `{}`. If you are offline, set "
          "`{}=1` to use cached files only.",
          revision, kOffline);
      cache_hint = true;
    }
  }
  if (!cache_hint && !status)
    out += fmt::format(" If you are offline and have this repo cached, set `{}=1`.", kOffline);
  out += " Details: ";
  out += details;
  return message(std::move(out));
}

Error local_file_missing_error(std::string_view model_id, std::string_view file) {
  return message(fmt::format(
      "File `{}` was not found in local model directory `{}`. This model ID was treated as local "
      "because that directory exists, so Hugging Face was not queried for this file.",
      file, model_id));
}

Error offline_missing_file_error(std::string_view model_id, std::string_view file,
                                 std::string_view revision) {
  return message(fmt::format(
      "`{0}` is set, so Hugging Face was not queried. `{1}` for `{2}` (revision `{3}`) was not "
      "found in the local Hugging Face cache. Unset `{0}` to fetch it online, or pre-download it "
      "with `huggingface-cli download {4} {1} --revision {3}`.",
      kOffline, file, model_id, revision, model_id));
}

Error offline_missing_snapshot_error(std::string_view model_id, std::string_view revision) {
  return message(fmt::format(
      "`{0}` is set, so Hugging Face was not queried. No local Hugging Face snapshot was found "
      "for `{1}` (revision `{2}`). Unset `{0}` to fetch it online, or pre-download it with "
      "`huggingface-cli download {3} --revision {2}`.",
      kOffline, model_id, revision, model_id));
}

}  // namespace corrin_core::pipeline::hf
