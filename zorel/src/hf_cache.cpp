#include "hf_cache.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <spdlog/spdlog.h>

#include "log.h"
#include "text.h"

namespace zorel {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = log_target("zorel::hf_cache");
  return *logger;
}

// What follows the last "." of a file name; none when the name has no "." or
// its only "." is the first character.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool ends_with_suffix(std::string_view name, std::string_view suffix) { return name.ends_with(suffix); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Metadata can be read with links followed.
bool resolves(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

struct Entry {
  std::string raw_name;  // the file name's bytes
  std::string name;      // converted lossily
  fs::path path;
};

// The readable entries of a directory, in listing order; nothing when it
// cannot be opened.
std::optional<std::vector<Entry>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<Entry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string raw = p.filename().native();
    out.push_back({raw, text::lossy_utf8(raw), p});
  }
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const Entry* find_named(const std::vector<Entry>& entries, std::string_view name) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.name == name; });
  return it == entries.end() ? nullptr : &*it;
}

// Hard link first, so the file system keeps one copy of a large file; a copy
// only when linking fails (across file systems, for one).
enum class Placed { Linked, Copied, Failed };
Placed link_or_copy(const fs::path& from, const fs::path& to, std::error_code& copy_error) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (!ec) return Placed::Linked;
  fs::copy_file(from, to, fs::copy_options::none, copy_error);
  return copy_error ? Placed::Failed : Placed::Copied;
}

std::optional<fs::path> existing_dir(const char* var, std::optional<fs::path> suffix = {}) {
  auto value = text::env_var(var);
  if (!value) return std::nullopt;
  fs::path p(*value);
  if (suffix) p /= *suffix;
  return p;
}

std::optional<fs::path> home_dir() {
  if (auto home = text::env_var("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && text::valid_utf8(result->pw_dir))
    return fs::path(result->pw_dir);
  return std::nullopt;
}

// A revision read from refs/main names one folder inside snapshots; a value
// with a separator or a dot name would point elsewhere in the file system.
bool plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view trim_whitespace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<fs::path> hf_cache_dir() {
  std::vector<std::optional<fs::path>> candidates;
  candidates.push_back(existing_dir("HUGGINGFACE_HUB_CACHE"));
  candidates.push_back(existing_dir("HF_HOME", fs::path("hub")));
  if (auto home = home_dir()) candidates.push_back(*home / ".cache" / "huggingface" / "hub");
  for (const auto& c : candidates) {
    if (!c || c->empty()) continue;
    std::error_code ec;
    fs::create_directories(*c, ec);  // a failure shows in the test below
    if (is_dir(*c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> model_cache_path(std::string_view repo_id) {
  auto dir = hf_cache_dir();
  if (!dir) return std::nullopt;
  std::string folder = "models--";
  for (const char c : repo_id) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  return *dir / folder;
}

void clean_stale_lock_files(std::string_view repo_id) {
  const auto repo = model_cache_path(repo_id);
  if (!repo) return;
  const fs::path blobs = *repo / "blobs";
  if (!is_dir(blobs)) return;

  std::vector<std::string> complete;
  {
    auto entries = list(blobs);
    if (!entries) return;
    for (const auto& e : *entries)
      if (is_regular_following(e.path) && !split_name(e.raw_name).extension)
        complete.push_back(e.name);
  }

  auto entries = list(blobs);
  if (!entries) return;
  for (const auto& e : *entries) {
    const NameParts parts = split_name(e.raw_name);
    if (!parts.extension) continue;
    if (*parts.extension == "lock") {
      log().info("Removing stale lock file: {}", e.path.string());
      std::error_code ec;
      fs::remove(e.path, ec);
      if (ec) log().warn("Failed to remove lock file {}: {}", e.path.string(), ec.message());
    } else if (*parts.extension == "part") {
      const std::string stem =
          text::valid_utf8(parts.stem) ? std::string(parts.stem) : std::string();
      std::error_code ec;
      uint64_t size = fs::file_size(e.path, ec);
      if (ec) size = 0;
      if (contains(complete, stem)) {
        log().info("Removing stale .part file ({} bytes, complete blob exists): {}", size,
                   e.path.string());
        std::error_code rm;
        fs::remove(e.path, rm);
        if (rm) log().warn("Failed to remove .part file {}: {}", e.path.string(), rm.message());
      } else {
        log().debug("Keeping .part file ({} bytes, no complete blob yet): {}", size,
                    e.path.string());
      }
    }
  }
}

void repair_hf_cache_symlinks(std::string_view repo_id) {
  const auto repo = model_cache_path(repo_id);
  if (!repo) return;
  const fs::path blobs = *repo / "blobs";
  const fs::path snapshots = *repo / "snapshots";
  if (!is_dir(*repo) || !is_dir(blobs) || !is_dir(snapshots)) return;

  std::vector<Entry> repair;
  {
    auto entries = list(blobs);
    if (!entries) return;
    for (auto& e : *entries)
      if (!ends_with_suffix(e.name, ".lock") && is_regular_following(e.path))
        repair.push_back(std::move(e));
  }
  if (repair.empty()) return;

  auto snapshot_entries = list(snapshots);
  if (!snapshot_entries) return;
  std::vector<Entry> folders;
  for (auto& e : *snapshot_entries)
    if (is_dir(e.path)) folders.push_back(std::move(e));

  const fs::path refs_main = *repo / "refs" / "main";
  for (const auto& folder : folders) {
    auto entries = list(folder.path);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (resolves(entry.path)) continue;

      std::optional<fs::path> source;
      std::error_code ec;
      fs::path target = fs::read_symlink(entry.path, ec);
      if (!ec) {
        std::string last = target.native();
        while (last.size() > 1 && last.back() == '/') last.pop_back();
        last = fs::path(last).filename().native();
        if (!last.empty() && last != "." && last != "..")
          if (const Entry* blob = find_named(repair, text::lossy_utf8(last))) source = blob->path;
      }
      if (!source && repair.size() == 1) source = repair.front().path;
      if (!source) {
        log().warn("repair_hf_cache_symlinks: broken symlink for '{}' but no matching blob found",
                   entry.name);
        continue;
      }
      if (!is_regular_following(*source)) continue;

      if (is_link(entry.path) || resolves(entry.path)) {
        std::error_code ignored;
        fs::remove(entry.path, ignored);
      }
      log().info("repair_hf_cache_symlinks: replacing broken symlink with copy: {} \u2192 {}",
                 source->string(), entry.path.string());
      std::error_code copy_error;
      if (link_or_copy(*source, entry.path, copy_error) == Placed::Failed)
        log().warn("repair_hf_cache_symlinks: failed to copy blob to snapshot: {}",
                   copy_error.message());
    }

    if (!is_regular_following(refs_main)) {
      std::error_code ignored;
      fs::create_directories(refs_main.parent_path(), ignored);
      std::ofstream out(refs_main, std::ios::binary | std::ios::trunc);
      out << folder.name;
      out.close();
      if (!out) {
        log().warn("repair_hf_cache_symlinks: failed to write refs/main: {}",
                   std::error_code(errno, std::generic_category()).message());
      } else {
        log().info("repair_hf_cache_symlinks: created refs/main \u2192 {}", folder.name);
      }
    }
  }
}

void ensure_snapshot_entries(std::string_view repo_id, const std::vector<std::string>& files) {
  const auto repo = model_cache_path(repo_id);
  if (!repo) return;
  const fs::path blobs = *repo / "blobs";
  if (!is_dir(*repo) || !is_dir(blobs)) return;

  struct Blob {
    std::string name;
    fs::path path;
    uint64_t size;
  };
  std::vector<Blob> eligible;
  {
    auto entries = list(blobs);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (ends_with_suffix(e.name, ".lock") || ends_with_suffix(e.name, ".part")) continue;
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(e.path, ec);
      if (ec || !fs::is_regular_file(st)) continue;
      const uint64_t size = fs::file_size(e.path, ec);
      if (ec || size == 0) continue;
      eligible.push_back({e.name, e.path, size});
    }
  }
  if (eligible.empty()) return;

  std::string revision;
  std::ifstream in(*repo / "refs" / "main", std::ios::binary);
  std::string content;
  bool readable = false;
  if (in) {
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    readable = !in.bad() && text::valid_utf8(content);
  }
  if (readable) {
    revision = std::string(trim_whitespace(content));
    if (revision.empty()) return;
    if (!plain_folder_name(revision)) {
      log().warn("ensure_snapshot_entries: refs/main does not name a snapshot folder: {}",
                 revision);
      return;
    }
  } else {
    auto entries = list(*repo / "snapshots");
    if (!entries) return;
    const auto first = std::find_if(entries->begin(), entries->end(),
                                    [](const Entry& e) { return is_dir(e.path); });
    if (first == entries->end()) return;
    // The listing's own bytes name the folder; the lossy form would not.
    revision = first->raw_name;
  }

  const fs::path folder = *repo / "snapshots" / revision;
  std::error_code ignored;
  fs::create_directories(folder, ignored);

  for (const auto& file : files) {
    const fs::path target = folder / file;
    if (resolves(target)) continue;
    if (eligible.size() != 1) continue;
    const Blob& blob = eligible.front();
    std::error_code ec;
    fs::create_hard_link(blob.path, target, ec);
    if (!ec) {
      log().info("ensure_snapshot_entries: hard-linked {} \u2192 {}", file, blob.name);
      continue;
    }
    fs::copy_file(blob.path, target, fs::copy_options::none, ec);
    if (!ec) {
      log().info("ensure_snapshot_entries: copied {} \u2192 {}", file, blob.name);
    } else {
      log().warn("ensure_snapshot_entries: failed to link/copy blob for {}", file);
    }
  }
}

}  // namespace zorel
