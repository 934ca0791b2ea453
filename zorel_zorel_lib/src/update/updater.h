// The signed self-update component: asks the update service for a newer
// release, downloads it, verifies its minisign signature against the
// configured public key and only then replaces the installed file. Nothing
// is replaced unless every check passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <webview/result.h>

#include "update/minisign.h"

namespace zorel_zorel_lib::update {

// A semantic version: numbers, then pre-release and build identifiers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Leading "v" characters are skipped; anything else that is not a semantic
// version gives nothing.
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive, in semantic-version order with build metadata
// compared last (none before any).
int compare(const Version& a, const Version& b);
std::string to_string(const Version& v);

// An RFC 3339 date and time ("2026-12-17T19:41:17Z", "...+01:00").
bool is_rfc3339(std::string_view text);

// A release the service offered for this platform.
struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // download address
  std::string signature;  // base64 of the minisign signature file
};

struct UpdaterConfig {
  // URL templates; {{current_version}}, {{target}}, {{arch}} and
  // {{bundle_type}} are filled in, literally or percent-encoded.
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "unknown";  // "appimage", "deb", "rpm" or "unknown"
};

// Why an install did not happen; the installed file is untouched either way.
struct InstallError {
  bool timed_out = false;
  std::string text;
};

class Updater {
 public:
  // Fails when there is no endpoint, the key is not a minisign public key or
  // the running version is not a semantic version.
  [[nodiscard]] static webview::Result<Updater> create(UpdaterConfig config);

  // The endpoint with its placeholders filled in.
  std::string endpoint_url(const std::string& endpoint) const;

  // A newer release, none (no release, or not newer than the running
  // version), or the last endpoint's failure.
  [[nodiscard]] webview::Result<std::optional<Release>> check() const;

  // Reads one reply object of the service; fails when it is unusable. The
  // release's address and signature are those of this platform; a newer
  // release without them fails, an older one gives none.
  [[nodiscard]] webview::Result<std::optional<Release>> read_reply(const nlohmann::json& reply) const;

  // Downloads the release, verifies it and replaces `installed` with it,
  // all before `deadline`.
  [[nodiscard]] tl::expected<void, InstallError> download_and_install(
      const Release& release, const std::filesystem::path& installed,
      std::chrono::steady_clock::time_point deadline) const;

  // The checks before anything is replaced: a release not newer than the
  // running version (a downgrade) and a bad signature are refused.
  [[nodiscard]] webview::Result<void> verify(const Release& release, std::span<const std::uint8_t> bundle) const;

  const UpdaterConfig& config() const { return config_; }
  const Version& current() const { return current_; }

 private:
  // A reply object read but not yet matched against this platform and the
  // running version.
  struct Reply {
    Release release;  // address and signature empty when `platforms` is given
    std::optional<nlohmann::json> platforms;
  };
  [[nodiscard]] static webview::Result<Reply> parse_reply(const nlohmann::json& reply);
  [[nodiscard]] webview::Result<std::optional<Release>> select(Reply reply) const;

  Updater(UpdaterConfig config, minisign::PublicKey key, Version current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}
  UpdaterConfig config_;
  minisign::PublicKey key_;
  Version current_;
};

// Replaces `installed` with `bytes` in one step (a sibling temporary file
// renamed over it), keeping the installed file's permission bits.
[[nodiscard]] webview::Result<void> replace_installed(const std::filesystem::path& installed,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace zorel_zorel_lib::update
