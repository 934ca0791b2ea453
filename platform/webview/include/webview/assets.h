// Web assets compiled into the program (each Brotli-compressed on its own by
// the build's embedding step) and the server that answers the page's requests
// from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <webview/result.h>

namespace webview {

struct EmbeddedAsset {
  const char* key;            // path inside the web build folder with a leading "/"
  const std::uint8_t* data;   // Brotli stream
  std::size_t size;           // compressed size
  std::size_t original_size;  // size after decompression
};

// Content-security hashes of the inline scripts of one page ("'sha256-...'").
struct PageHashes {
  const char* key;
  std::span<const char* const> inline_script_hashes;
};

// Static table made by the embedding step; lives for the whole program.
struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const char* const> script_hashes;  // one per script file
  std::span<const PageHashes> pages;
};

struct AssetResponse {
  std::string key;  // the asset that answered
  std::vector<std::uint8_t> body;
  std::string mime_type;
  std::string csp;  // Content-Security-Policy header value; empty when not a page
};

// Decompresses a whole Brotli stream; fails on corrupt or truncated input or
// when the output would exceed `limit` bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in,
                                                                   std::size_t limit);

// Content type by file extension (HTML, JavaScript, CSS and a few others).
std::string mime_type_for(std::string_view key);

// Answers requests from an asset table. Immutable after construction, so
// requests from any thread are served without locking; each request
// decompresses its own copy.
class AssetServer {
 public:
  // `csp` is the configured policy (directives joined by "; "); page responses
  // get it with a script-src directive of 'self' and the stored hashes added.
  AssetServer(const AssetTable& table, std::string csp);

  // Looks `path` up as a key ("" and "/" stand for the page), then with
  // ".html" appended, then with "/index.html" appended, and finally falls
  // back to "/index.html". Fails only when none of them exists or the stored
  // bytes do not decompress.
  [[nodiscard]] Result<AssetResponse> serve(std::string_view path) const;

  const EmbeddedAsset* find(std::string_view key) const;
  std::string page_csp(std::string_view key) const;

 private:
  const AssetTable& table_;
  std::string csp_;
};

}  // namespace webview
