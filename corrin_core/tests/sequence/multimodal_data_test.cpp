#include "sequence/multimodal_data.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "perf_flags.h"
#include "sequence/siphash.h"
#include "sequence/utf8.h"

namespace corrin_core {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
constexpr uint32_t S = 100, P = 101, E = 102;

TEST(MultimodalRanges, DelimitedAndPlaceholderRuns) {
  const std::vector<uint32_t> toks = {S, P, P, E, 7, S, P, E};
  EXPECT_EQ(find_placeholder_delimited_ranges(toks, P, S, E), (Ranges{{0, 4}, {5, 3}}));
  EXPECT_EQ(find_image_delimited_ranges(toks, S, E), (Ranges{{0, 4}, {5, 3}}));
  // No E after the run: the bare run.
  EXPECT_EQ(find_placeholder_delimited_ranges({S, P, P, 7}, P, S, E), (Ranges{{1, 2}}));
  // No E after an S: the scan stops.
  EXPECT_EQ(find_image_delimited_ranges({S, 1, 2}, S, E), Ranges{});
}

TEST(MultimodalRanges, SpansFromRanges) {
  auto spans = build_mm_features_from_ranges_with_policy({{0, 4}, {6, 2}, {9, 1}}, {11, 22}, 0, 1);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].item_start, 0u);
  EXPECT_EQ(spans[0].item_end, 1u);
  EXPECT_EQ(spans[1].item_start, 1u);
  EXPECT_EQ(spans[1].extra_hash_keys, (std::vector<uint64_t>{22}));
  EXPECT_EQ(spans[1].policy, 1);
  EXPECT_EQ(spans[1].flag, 0);
  spans = build_mm_features_from_ranges_with_policy({{10, 4}, {2, 4}}, {1, 2}, 2, 0);
  EXPECT_EQ(spans[0].token_start, 2u);
  EXPECT_EQ(spans[1].token_start, 10u);
  EXPECT_EQ(spans[0].modality, 2);
}

DecodedImage image(uint32_t w, uint32_t h, std::vector<uint8_t> px) {
  return DecodedImage{w, h, 3, std::move(px)};
}

TEST(MultimodalData, HashesIgnoreDimensionsAndTrimmingKeepsHashes) {
  std::vector<DecodedImage> imgs;
  for (uint8_t i = 0; i < 5; ++i) imgs.push_back(image(1, 1, {i, i, i}));
  imgs[1] = image(3, 1, {0, 0, 0});  // same bytes as image 0, other size
  MultimodalData mm(imgs, std::nullopt, std::nullopt);
  ASSERT_TRUE(mm.images);
  EXPECT_EQ(mm.images->hashes[0], mm.images->hashes[1]);
  EXPECT_NE(mm.images->hashes[0], mm.images->hashes[2]);
  mm.keep_num_images(2);
  ASSERT_EQ(mm.images->images.size(), 2u);
  EXPECT_EQ(mm.images->images[0].pixels[0], 3);
  EXPECT_EQ(mm.images->images[1].pixels[0], 4);
  EXPECT_EQ(mm.images->hashes.size(), 5u);
  EXPECT_FALSE(mm.audios);
  EXPECT_FALSE(mm.has(Modality::Audio, std::nullopt));
}

TEST(MultimodalData, ResumeTakesOnlyUncomputedItems) {
  std::vector<DecodedImage> imgs = {image(1, 1, {1}), image(1, 1, {2}), image(1, 1, {3})};
  MultimodalData mm(imgs, std::nullopt, std::nullopt);
  mm.mm_features = build_mm_features_from_ranges_with_policy({{0, 4}, {5, 4}, {10, 4}},
                                                             mm.images->hashes, 0, 0);
  // Prefill of 14 tokens, 8 cached: spans 1 (5..9) and 2 (10..14) still need work.
  const ResumeWindow w{14, 8};
  EXPECT_TRUE(mm.has(Modality::Image, w));
  auto taken = mm.take_images(w);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].pixels[0], 2);
  EXPECT_EQ(mm.hashes(Modality::Image, w)->size(), 2u);
  // Everything cached: nothing of that modality to encode.
  EXPECT_FALSE(mm.has(Modality::Image, ResumeWindow{14, 14}));
  // Not resuming: the whole medium, moved out when asked to.
  mm.move_media_on_take = true;
  EXPECT_EQ(mm.take_images(std::nullopt)->size(), 3u);
  EXPECT_TRUE(mm.images->images.empty());
}

TEST(MultimodalData, FramesRangeAcrossVideos) {
  VideoInput a, b;
  for (uint8_t i = 0; i < 3; ++i) {
    a.frames.push_back(image(1, 1, {i}));
    a.frame_times.push_back(i);
  }
  for (uint8_t i = 0; i < 2; ++i) {
    b.frames.push_back(image(1, 1, {uint8_t(10 + i)}));
    b.frame_times.push_back(10 + i);
  }
  MultimodalData mm(std::nullopt, std::nullopt, std::vector<VideoInput>{a, b});
  EXPECT_EQ(mm.videos->hashes.size(), 5u);
  const auto parts = *mm.clone_frames_range(2, 4);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].frames.size(), 1u);
  EXPECT_EQ(parts[0].frame_times, (std::vector<double>{2}));
  EXPECT_EQ(parts[1].frames.size(), 1u);
  EXPECT_EQ(parts[1].frames[0].pixels[0], 10);
}

TEST(PerfFlags, EnvFlagReadsExactSpellings) {
  struct Case {
    const char* value;
    bool def, want;
  };
  const std::vector<Case> cases = {{"yes", false, true}, {"TRUE", false, true}, {"True", false, false},
                                   {"True", true, true},  {"off", true, false},  {" 1", false, false},
                                   {"0", true, false}};
  for (const auto& c : cases) {
    ::setenv("CORRIN_TEST_FLAG", c.value, 1);
    EXPECT_EQ(env_flag("CORRIN_TEST_FLAG", c.def), c.want) << c.value;
  }
  ::unsetenv("CORRIN_TEST_FLAG");
  EXPECT_TRUE(env_flag("CORRIN_TEST_FLAG", true));
}

TEST(SipHash, ReferenceVectorOfTheTwoFourVariant) {
  // The published example: key 00..0f, message 00..0e.
  SipHasher h(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4);
  std::vector<uint8_t> msg(15);
  for (uint8_t i = 0; i < 15; ++i) msg[i] = i;
  h.write(std::span<const uint8_t>(msg).first(3));
  h.write(std::span<const uint8_t>(msg).subspan(3));  // fed in pieces
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ull);
}

TEST(Utf8, LossyDecodingAndTrimming) {
  const uint8_t bad[] = {'a', 0xE2, 0x82, 'b', 0xFF};
  EXPECT_EQ(utf8_lossy(bad), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8_prefix(bad), 1u);
  EXPECT_EQ(trim_start("\xC2\xA0 \t x y"), "x y");
}

}  // namespace
}  // namespace corrin_core
