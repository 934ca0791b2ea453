#include "sequence/multimodal_data.h"

#include <algorithm>
#include <string_view>

namespace corrin_core {

MultimodalData::MultimodalData(std::optional<std::vector<DecodedImage>> imgs,
                               std::optional<std::vector<AudioInput>> auds,
                               std::optional<std::vector<VideoInput>> vids) {
  if (imgs) {
    SequenceImages s;
    for (const auto& i : *imgs) s.hashes.push_back(image_hash(i));
    s.images = std::move(*imgs);
    images = std::move(s);
  }
  if (auds) {
    SequenceAudios s;
    for (const auto& a : *auds) s.hashes.push_back(audio_hash(a));
    s.audios = std::move(*auds);
    audios = std::move(s);
  }
  if (vids) {
    SequenceVideos s;
    for (const auto& v : *vids)
      for (uint64_t h : v.frame_hashes()) s.hashes.push_back(h);
    s.videos = std::move(*vids);
    videos = std::move(s);
  }
}

namespace {
template <class T>
void keep_last(std::vector<T>& v, std::size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
}
template <class T>
std::vector<T> copy_range(const std::vector<T>& v, std::size_t a, std::size_t b) {
  b = std::min(b, v.size());
  a = std::min(a, b);
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(a),
                        v.begin() + static_cast<std::ptrdiff_t>(b));
}
}  // namespace

void MultimodalData::keep_num_images(std::size_t n) {
  if (images) keep_last(images->images, n);
  cached_sizes.reset();
  for (std::size_t i = 0; i < 5; ++i) cached_tensors[i].reset();
}
void MultimodalData::keep_num_audios(std::size_t n) {
  if (audios) keep_last(audios->audios, n);
}
void MultimodalData::keep_num_videos(std::size_t n) {
  if (videos) keep_last(videos->videos, n);
}

std::optional<std::vector<DecodedImage>> MultimodalData::clone_images_range(std::size_t a,
                                                                            std::size_t b) const {
  if (!images) return std::nullopt;
  return copy_range(images->images, a, b);
}

std::optional<std::vector<AudioInput>> MultimodalData::clone_audios_range(std::size_t a,
                                                                          std::size_t b) const {
  if (!audios) return std::nullopt;
  return copy_range(audios->audios, a, b);
}

std::optional<std::vector<VideoInput>> MultimodalData::clone_frames_range(std::size_t a,
                                                                          std::size_t b) const {
  if (!videos) return std::nullopt;
  std::vector<VideoInput> out;
  std::size_t o = 0;
  for (const auto& v : videos->videos) {
    const std::size_t n = v.frames.size();
    if (o + n > a && o < b) {
      const std::size_t lo = a > o ? a - o : 0;
      const std::size_t hi = std::min(n, b - o);
      VideoInput part;
      part.frames = copy_range(v.frames, lo, hi);
      part.frame_times = copy_range(v.frame_times, lo, hi);
      part.fps = v.fps;
      part.duration = v.duration;
      out.push_back(std::move(part));
    }
    o += n;
    if (o >= b) break;
  }
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> MultimodalData::uncomputed_items(
    Modality m, const std::optional<ResumeWindow>& resume) const {
  if (!resume || mm_features.empty()) return std::nullopt;
  const std::size_t p = resume->prefill_len;
  const std::size_t lo = std::min(p, resume->cached_len);
  uint64_t s = UINT64_MAX, e = 0;
  for (const auto& span : mm_features) {
    if (span.modality != static_cast<uint8_t>(m)) continue;
    if (span.token_start < p && lo < span.token_start + span.token_len) {
      s = std::min(s, span.item_start);
      e = std::max(e, span.item_end);
    }
  }
  if (s < e) return std::pair{s, e};
  return std::nullopt;
}

bool MultimodalData::has(Modality m, const std::optional<ResumeWindow>& resume) const {
  if (resume && !mm_features.empty()) return uncomputed_items(m, resume).has_value();
  switch (m) {
    case Modality::Image: return images && !images->images.empty();
    case Modality::Audio: return audios && !audios->audios.empty();
    case Modality::Video: return videos && !videos->videos.empty();
  }
  return false;
}

std::optional<std::vector<DecodedImage>> MultimodalData::take_images(
    const std::optional<ResumeWindow>& resume) {
  if (!images) return std::nullopt;
  if (auto r = uncomputed_items(Modality::Image, resume)) return clone_images_range(r->first, r->second);
  if (move_media_on_take) return std::exchange(images->images, {});
  return images->images;
}

std::optional<std::vector<AudioInput>> MultimodalData::take_audios(
    const std::optional<ResumeWindow>& resume) {
  if (!audios) return std::nullopt;
  if (auto r = uncomputed_items(Modality::Audio, resume)) return clone_audios_range(r->first, r->second);
  if (move_media_on_take) return std::exchange(audios->audios, {});
  return audios->audios;
}

std::optional<std::vector<VideoInput>> MultimodalData::take_videos(
    const std::optional<ResumeWindow>& resume) {
  if (!videos) return std::nullopt;
  if (auto r = uncomputed_items(Modality::Video, resume)) return clone_frames_range(r->first, r->second);
  if (move_media_on_take) return std::exchange(videos->videos, {});
  return videos->videos;
}

std::optional<std::vector<uint64_t>> MultimodalData::hashes(
    Modality m, const std::optional<ResumeWindow>& resume) const {
  const std::vector<uint64_t>* all = nullptr;
  if (m == Modality::Image && images) all = &images->hashes;
  if (m == Modality::Audio && audios) all = &audios->hashes;
  if (m == Modality::Video && videos) all = &videos->hashes;
  if (!all) return std::nullopt;
  if (auto r = uncomputed_items(m, resume)) return copy_range(*all, r->first, r->second);
  return *all;
}

std::vector<std::pair<std::size_t, std::size_t>> find_image_delimited_ranges(
    const std::vector<uint32_t>& tokens, uint32_t start, uint32_t end) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] != start) {
      ++i;
      continue;
    }
    auto it = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end(), end);
    if (it == tokens.end()) break;
    const std::size_t j = static_cast<std::size_t>(it - tokens.begin()) - i;
    out.emplace_back(i, j + 1);
    i += j + 1;
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> find_placeholder_delimited_ranges(
    const std::vector<uint32_t>& tokens, uint32_t placeholder, uint32_t start, uint32_t end) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] != placeholder) {
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    while (i < tokens.size() && tokens[i] == placeholder) ++i;
    const std::size_t run_len = i - run_start;
    std::optional<std::size_t> s;
    for (std::size_t k = run_start + 1; k-- > 0;) {
      if (tokens[k] == start) {
        s = k;
        break;
      }
    }
    std::optional<std::size_t> e;
    for (std::size_t k = i; k < tokens.size(); ++k) {
      if (tokens[k] == end) {
        e = k;
        break;
      }
    }
    if (e && s && *s < run_start)
      out.emplace_back(*s, *e - *s + 1);
    else
      out.emplace_back(run_start, run_len);
  }
  return out;
}

std::vector<MultimodalSpan> build_mm_features_from_ranges_with_policy(
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
    const std::vector<uint64_t>& hashes, uint8_t modality, uint8_t policy) {
  std::vector<MultimodalSpan> out;
  const std::size_t n = std::min(ranges.size(), hashes.size());
  for (std::size_t i = 0; i < n; ++i) {
    MultimodalSpan s;
    s.extra_hash_keys = {hashes[i]};
    s.item_start = i;
    s.item_end = i + 1;
    s.token_start = ranges[i].first;
    s.token_len = ranges[i].second;
    s.policy = policy;
    s.flag = 0;
    s.modality = modality;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const MultimodalSpan& a, const MultimodalSpan& b) {
    return a.token_start < b.token_start;
  });
  return out;
}

}  // namespace corrin_core
