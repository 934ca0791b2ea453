// Decoded media carried by multimodal requests. The media decoders and
// preprocessors own these records; the engine only stores, hashes and copies
// them.
#pragma once

#include <cstdint>
#include <vector>

namespace corrin_core {

// A decoded image: its raw pixel buffer (row-major, interleaved channels).
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 3;
  std::vector<uint8_t> pixels;
};

struct AudioInput {
  std::vector<float> samples;  // channels interleaved
  uint32_t sample_rate = 0;
  uint16_t channels = 1;
};

struct VideoInput {
  std::vector<DecodedImage> frames;
  std::vector<double> frame_times;  // one per frame, seconds
  double fps = 0.0;
  double duration = 0.0;

  // One content hash per frame: the image hash of the frame.
  std::vector<uint64_t> frame_hashes() const;
};

// Content hashes of media items (SipHash-1-3, both keys zero).
// An image's: 8-byte little-endian length of the pixel buffer, then the buffer.
uint64_t image_hash(const DecodedImage& image);
// An audio input's: each sample's bit pattern (4 bytes LE), then the sample rate
// (4 bytes LE).
uint64_t audio_hash(const AudioInput& audio);

}  // namespace corrin_core
