#include "update/bundle.h"

#include <optional>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace zorel_zorel_lib::update {

namespace {

webview::Result<std::string> gunzip(std::span<const std::uint8_t> in, std::size_t max_bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return webview::fail("could not start unpacking the update");
  std::string out;
  std::vector<char> chunk(1 << 16);
  z.next_in = const_cast<Bytef*>(in.data());
  std::size_t left = in.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (left == 0) break;
      uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      z.avail_in = n;
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return webview::fail("the update archive is damaged");
    }
    std::size_t got = chunk.size() - z.avail_out;
    if (out.size() + got > max_bytes) {
      inflateEnd(&z);
      return webview::fail("the update archive unpacks to more than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(chunk.data(), got);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return webview::fail("the update archive is cut short");
  return out;
}

std::optional<std::size_t> octal(std::string_view field) {
  std::size_t v = 0;
  bool any = false;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    if (v > (SIZE_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<std::size_t>(c - '0');
    any = true;
  }
  return v;
}

std::string_view field(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view f = block.substr(at, len);
  auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

}  // namespace

bool is_gzip(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

webview::Result<std::string> unpack_app_image(std::span<const std::uint8_t> archive, std::size_t max_bytes) {
  std::string tar = WEBVIEW_TRY(gunzip(archive, max_bytes));
  std::string_view all(tar);
  struct Entry {
    std::string name;
    std::size_t offset, size;
  };
  std::vector<Entry> files;
  std::size_t at = 0;
  while (at + 512 <= all.size()) {
    std::string_view block = all.substr(at, 512);
    if (block.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
    auto size = octal(block.substr(124, 12));
    if (!size) return webview::fail("the update archive has a damaged header");
    std::string name(field(block, 0, 100));
    std::string_view prefix = field(block, 345, 155);
    if (!prefix.empty() && block.substr(257, 5) == "ustar") name = std::string(prefix) + "/" + name;
    char type = block[156];
    std::size_t data = at + 512;
    if (*size > all.size() - data) return webview::fail("the update archive is cut short");
    if (type == '0' || type == '\0') files.push_back({name, data, *size});
    at = data + (*size + 511) / 512 * 512;
  }
  std::vector<const Entry*> candidates;
  for (const auto& f : files)
    if (f.name.size() > 9 && f.name.compare(f.name.size() - 9, 9, ".AppImage") == 0) candidates.push_back(&f);
  if (candidates.empty() && files.size() == 1) candidates.push_back(&files[0]);
  if (candidates.size() != 1) return webview::fail("the update archive does not hold exactly one program");
  return std::string(all.substr(candidates[0]->offset, candidates[0]->size));
}

}  // namespace zorel_zorel_lib::update
