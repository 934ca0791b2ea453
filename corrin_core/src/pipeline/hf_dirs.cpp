#include "pipeline/hf_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "utils/env_text.h"
#include "utils/log_target.h"

namespace fs = std::filesystem;

namespace corrin_core::pipeline::hf {

namespace {

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw{};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir)
    return fs::path(out->pw_dir);
  return std::nullopt;
}

void create_dir(const fs::path& p, const char* what) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec)
    utils::log_target("corrin_core::pipeline::hf")
        ->warn("Could not create Hugging Face {} `{}`: {}", what, p.string(),
               utils::os_error_text(ec.value()));
}

}  // namespace

std::optional<fs::path> hf_home_dir() {
  fs::path p;
  if (auto h = utils::env_text("HF_HOME")) {
    p = fs::path(*h);
  } else if (auto home = home_dir()) {
    p = *home / ".cache" / "huggingface";
  } else {
    return std::nullopt;
  }
  create_dir(p, "home directory");
  return p;
}

std::optional<fs::path> hf_hub_cache_dir() {
  fs::path p;
  if (auto c = utils::env_text("HF_HUB_CACHE")) {
    p = fs::path(*c);
  } else if (auto home = hf_home_dir()) {
    p = *home / "hub";
  } else {
    return std::nullopt;
  }
  create_dir(p, "hub cache directory");
  return p;
}

}  // namespace corrin_core::pipeline::hf
