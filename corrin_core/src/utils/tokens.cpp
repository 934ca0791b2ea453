#include "utils/tokens.h"

#include <fstream>
#include <sstream>

#include "pipeline/hf_dirs.h"
#include "tessra_core/error.h"
#include "utils/env_text.h"
#include "utils/log_target.h"

namespace corrin_core::utils {

namespace {

void log_missing(const std::string& where) {
  log_target("corrin_core::utils::tokens")
      ->info("Could not load token at {}, using no HF token.",
             tessra_core::detail::debug_quoted(where));
}

std::optional<std::string> read_utf8(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

}  // namespace

tl::expected<std::optional<std::string>, TokenRetrievalError> get_token(
    const pipeline::TokenSource& source) {
  using TS = pipeline::TokenSource;
  return std::visit(
      [](const auto& v) -> tl::expected<std::optional<std::string>, TokenRetrievalError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TS::Literal>) {
          return trimmed(v.value);
        } else if constexpr (std::is_same_v<V, TS::EnvVar>) {
          if (auto t = env_text(v.name.c_str())) return trimmed(*t);
          log_missing(v.name);
          return std::nullopt;
        } else if constexpr (std::is_same_v<V, TS::FilePath>) {
          if (auto t = read_utf8(v.path)) return trimmed(*t);
          log_missing(v.path);
          return std::nullopt;
        } else if constexpr (std::is_same_v<V, TS::HubCacheToken>) {
          if (auto t = env_text("HF_TOKEN")) return trimmed(*t);
          if (auto t = env_text("HF_HUB_TOKEN")) return trimmed(*t);
          auto home = pipeline::hf::hf_home_dir();
          if (!home) return tl::unexpected(TokenRetrievalError{});
          const std::string path = (*home / "token").string();
          if (auto t = read_utf8(path)) return trimmed(*t);
          log_missing(path);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      source.value);
}

}  // namespace corrin_core::utils
