// The two encodings an image answer needs: PNG (RFC 2083) and base64
// (RFC 4648, standard alphabet, padded). The PNG writer stores its pixel data
// uncompressed (deflate "stored" blocks), which every PNG reader accepts and
// which costs no more than the raw pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corrin_core/media.h"
#include "tessra_core/error.h"

namespace corrin_core::pipeline {

// 8-bit grey, grey with alpha, RGB or RGBA by the image's channel count
// (1 to 4). Fails when the channel count is out of range, a side is 0, or the
// pixel buffer does not hold width * height * channels bytes.
[[nodiscard]] tessra_core::Result<std::vector<uint8_t>> encode_png(const DecodedImage& image);

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace corrin_core::pipeline
