#include <webview/assets.h>

#include <brotli/decode.h>

namespace webview {

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in,
                                                    std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("brotli: out of memory");
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = sizeof chunk - avail_out;
    if (out.size() + produced > limit) {
      BrotliDecoderDestroyInstance(state);
      return fail("brotli: output larger than expected");
    }
    out.insert(out.end(), chunk, chunk + produced);
  }
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return fail(r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "brotli: truncated stream"
                                                            : "brotli: corrupt stream");
  return out;
}

std::string mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

AssetServer::AssetServer(const AssetTable& table, std::string csp)
    : table_(table), csp_(std::move(csp)) {}

const EmbeddedAsset* AssetServer::find(std::string_view key) const {
  for (const auto& a : table_.assets)
    if (key == a.key) return &a;
  return nullptr;
}

std::string AssetServer::page_csp(std::string_view key) const {
  std::string script_src = "script-src 'self'";
  for (const char* h : table_.script_hashes) (script_src += ' ') += h;
  for (const auto& page : table_.pages)
    if (key == page.key)
      for (const char* h : page.inline_script_hashes) (script_src += ' ') += h;
  if (csp_.empty()) return script_src;
  return csp_ + "; " + script_src;
}

Result<AssetResponse> AssetServer::serve(std::string_view path) const {
  std::string key(path);
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  const EmbeddedAsset* asset = find(key);
  if (!asset) asset = find(key + ".html");
  if (!asset) asset = find(key + (key.back() == '/' ? "index.html" : "/index.html"));
  if (!asset) asset = find("/index.html");
  if (!asset) return fail("asset not found: " + std::string(path));

  AssetResponse response;
  response.key = asset->key;
  response.body = WEBVIEW_TRY(brotli_decompress({asset->data, asset->size}, asset->original_size));
  response.mime_type = mime_type_for(response.key);
  if (response.mime_type == "text/html") response.csp = page_csp(response.key);
  return response;
}

}  // namespace webview
