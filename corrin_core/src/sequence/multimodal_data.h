// The media of a multimodal sequence, a content hash per item (per frame for
// videos), and the spans saying which prompt tokens stand for which item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corrin_core/media.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

// One multimodal run of prompt tokens.
struct MultimodalSpan {
  std::vector<uint64_t> extra_hash_keys;
  uint64_t item_start = 0, item_end = 0;  // [start, end) item indices
  std::size_t token_start = 0, token_len = 0;
  uint8_t policy = 0;
  uint8_t flag = 0;
  uint8_t modality = 0;  // 0 image, 1 audio, 2 video
};

enum class Modality : uint8_t { Image = 0, Audio = 1, Video = 2 };

struct SequenceImages {
  std::vector<DecodedImage> images;
  std::vector<uint64_t> hashes;
};
struct SequenceAudios {
  std::vector<AudioInput> audios;
  std::vector<uint64_t> hashes;
};
struct SequenceVideos {
  std::vector<VideoInput> videos;
  std::vector<uint64_t> hashes;  // one per frame, all videos in order
};

// Where a sequence that resumes from a cached prefix still has to compute:
// prompt positions [min(P, C), P).
struct ResumeWindow {
  std::size_t prefill_len = 0;  // P
  std::size_t cached_len = 0;   // C
};

class MultimodalData {
 public:
  MultimodalData() = default;
  MultimodalData(std::optional<std::vector<DecodedImage>> images,
                 std::optional<std::vector<AudioInput>> audios,
                 std::optional<std::vector<VideoInput>> videos);

  void keep_num_images(std::size_t n);
  void keep_num_audios(std::size_t n);
  void keep_num_videos(std::size_t n);

  std::optional<std::vector<DecodedImage>> clone_images_range(std::size_t a, std::size_t b) const;
  std::optional<std::vector<AudioInput>> clone_audios_range(std::size_t a, std::size_t b) const;
  std::optional<std::vector<VideoInput>> clone_frames_range(std::size_t a, std::size_t b) const;

  // With a resume window and spans, the item range of that modality's spans
  // that touch the uncomputed positions; none when empty or not resuming.
  std::optional<std::pair<uint64_t, uint64_t>> uncomputed_items(
      Modality m, const std::optional<ResumeWindow>& resume) const;

  bool has(Modality m, const std::optional<ResumeWindow>& resume) const;
  std::optional<std::vector<DecodedImage>> take_images(const std::optional<ResumeWindow>& resume);
  std::optional<std::vector<AudioInput>> take_audios(const std::optional<ResumeWindow>& resume);
  std::optional<std::vector<VideoInput>> take_videos(const std::optional<ResumeWindow>& resume);
  std::optional<std::vector<uint64_t>> hashes(Modality m,
                                              const std::optional<ResumeWindow>& resume) const;

  std::vector<MultimodalSpan> mm_features;
  std::optional<SequenceImages> images;
  std::optional<SequenceAudios> audios;
  std::optional<SequenceVideos> videos;
  // Per-sequence caches of preprocessed media kept by the input processors.
  std::vector<std::optional<tessra_core::Tensor>> cached_tensors = std::vector<std::optional<tessra_core::Tensor>>(7);
  std::optional<std::vector<std::size_t>> cached_sizes;
  bool move_media_on_take = false;
};

// Runs [S ... E] (both delimiters included), scanning left to right.
std::vector<std::pair<std::size_t, std::size_t>> find_image_delimited_ranges(
    const std::vector<uint32_t>& tokens, uint32_t start, uint32_t end);
// Maximal runs of the placeholder, widened to the nearest S before and the
// first E after when both exist.
std::vector<std::pair<std::size_t, std::size_t>> find_placeholder_delimited_ranges(
    const std::vector<uint32_t>& tokens, uint32_t placeholder, uint32_t start, uint32_t end);
// One span per (range, hash) pair, sorted by token start (stable).
std::vector<MultimodalSpan> build_mm_features_from_ranges_with_policy(
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
    const std::vector<uint64_t>& hashes, uint8_t modality, uint8_t policy);

}  // namespace corrin_core
