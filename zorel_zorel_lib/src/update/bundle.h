// Update bundles may come compressed: a gzip-compressed tar archive holding
// the AppImage. The signature covers the downloaded bytes, so unpacking
// happens only after verification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <webview/result.h>

namespace zorel_zorel_lib::update {

// True when the bytes start like a gzip stream.
bool is_gzip(std::span<const std::uint8_t> bytes);

// The program inside a gzip-compressed tar archive: its one regular file
// whose name ends in ".AppImage", or else its only regular file. Fails on a
// damaged archive, on no or several candidates, and when the unpacked data
// would exceed `max_bytes`.
[[nodiscard]] webview::Result<std::string> unpack_app_image(std::span<const std::uint8_t> archive,
                                                             std::size_t max_bytes = std::size_t{4} << 30);

}  // namespace zorel_zorel_lib::update
