#include "corrin_core/media.h"

#include "sequence/siphash.h"

namespace corrin_core {

std::vector<uint64_t> VideoInput::frame_hashes() const {
  std::vector<uint64_t> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(image_hash(f));
  return out;
}

}  // namespace corrin_core
