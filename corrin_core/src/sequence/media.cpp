#include "corrin_core/media.h"

#include <bit>

#include "sequence/siphash.h"

namespace corrin_core {

uint64_t image_hash(const DecodedImage& image) {
  SipHasher h;
  h.write_u64_le(image.pixels.size());
  h.write(image.pixels);
  return h.finish();
}

uint64_t audio_hash(const AudioInput& audio) {
  SipHasher h;
  for (float s : audio.samples) h.write_u32_le(std::bit_cast<uint32_t>(s));
  h.write_u32_le(audio.sample_rate);
  return h.finish();
}

std::vector<uint64_t> VideoInput::frame_hashes() const {
  std::vector<uint64_t> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(image_hash(f));
  return out;
}

}  // namespace corrin_core
