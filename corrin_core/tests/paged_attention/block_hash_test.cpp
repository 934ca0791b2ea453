#include "paged_attention/block_hash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "test_support.h"

namespace corrin_core {
namespace {

MultimodalSpan span(std::size_t start, std::size_t len, uint64_t hash, uint64_t item = 0,
                    uint8_t policy = 0, uint8_t modality = 0) {
  MultimodalSpan s;
  s.extra_hash_keys = {hash};
  s.item_start = item;
  s.item_end = item + 1;
  s.token_start = start;
  s.token_len = len;
  s.policy = policy;
  s.modality = modality;
  return s;
}

std::vector<uint32_t> iota_tokens(std::size_t n, uint32_t first = 1) {
  std::vector<uint32_t> t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

// Reference digests of the byte layout (SipHash-1-3, zero keys) computed
// independently of this code.
TEST(HashBlockTokens, MatchesTheReferenceDigests) {
  const std::vector<uint32_t> two{1, 2};
  EXPECT_EQ(hash_block_tokens(std::nullopt, two, std::nullopt), 0x89b607807388adull);

  const std::vector<uint32_t> one{7};
  const std::vector<ExtraHashKey> media{MediaHashKey{
      .modality = SpanModality::Image,
      .item_index = 3,
      .content_hash = 0xABCDEF,
      .span_start = 40,
      .span_len = 256,
      .offset_in_block = static_cast<uint64_t>(40) - 64,
      .attention = SpanAttention::Bidirectional,
  }};
  EXPECT_EQ(hash_block_tokens(0x1234, one, std::span<const ExtraHashKey>(media)),
            0x5ed74bda285760beull);

  const std::vector<uint32_t> five{5};
  const std::vector<ExtraHashKey> text{TextHashKey{"hi"}};
  EXPECT_EQ(hash_block_tokens(std::nullopt, five, std::span<const ExtraHashKey>(text)),
            0x1cca9d227b38e0fdull);
}

TEST(HashBlockTokens, EmptyAndAbsentKeyListsHashAlike) {
  const auto toks = iota_tokens(16);
  const std::vector<ExtraHashKey> none;
  EXPECT_EQ(hash_block_tokens(9, toks, std::span<const ExtraHashKey>(none)),
            hash_block_tokens(9, toks, std::nullopt));
  // A parent of 0 and no parent feed the same bytes.
  EXPECT_EQ(hash_block_tokens(0, toks, std::nullopt), hash_block_tokens(std::nullopt, toks, std::nullopt));
}

TEST(ComputeBlockHashes, SharedPrefixesShareHashes) {
  auto a = iota_tokens(96);
  auto b = a;
  b[80] = 999;  // third block differs
  const auto ha = compute_block_hashes(a, 32, {}, {});
  const auto hb = compute_block_hashes(b, 32, {}, {});
  ASSERT_EQ(ha.size(), 3u);
  ASSERT_EQ(hb.size(), 3u);
  EXPECT_EQ(ha[0], hb[0]);
  EXPECT_EQ(ha[1], hb[1]);
  EXPECT_NE(ha[2], hb[2]);

  auto c = a;
  c[3] = 999;  // first block differs: every later hash changes through the chain
  const auto hc = compute_block_hashes(c, 32, {}, {});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(ha[i], hc[i]) << i;
}

TEST(ComputeBlockHashes, OnlyFullBlocksAreHashed) {
  EXPECT_TRUE(compute_block_hashes(iota_tokens(31), 32, {}, {}).empty());
  EXPECT_EQ(compute_block_hashes(iota_tokens(100), 32, {}, {}).size(), 3u);
  const auto toks = iota_tokens(64);
  const auto h = compute_block_hashes(toks, 32, {}, {});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], hash_block_tokens(std::nullopt, std::span(toks).first(32), std::nullopt));
  EXPECT_EQ(h[1], hash_block_tokens(h[0], std::span(toks).subspan(32, 32), std::nullopt));
}

TEST(ComputeBlockHashes, MediaChangesTheBlocksItOverlaps) {
  const auto toks = iota_tokens(128);
  const std::vector<MultimodalSpan> img{span(40, 30, 0xAAA)};  // [40, 70): blocks 1 and 2
  const std::vector<MultimodalSpan> other{span(40, 30, 0xBBB)};
  const auto plain = compute_block_hashes(toks, 32, {}, {});
  const auto with_a = compute_block_hashes(toks, 32, img, {});
  const auto with_b = compute_block_hashes(toks, 32, other, {});
  EXPECT_EQ(plain[0], with_a[0]);
  EXPECT_NE(plain[1], with_a[1]);
  EXPECT_NE(with_a[1], with_b[1]);  // same tokens, different picture
  EXPECT_NE(with_a[2], with_b[2]);
  EXPECT_NE(with_a[3], with_b[3]);  // only through the chain
}

TEST(ComputeBlockHashes, BaseKeysGoInFrontOfMediaKeys) {
  const auto toks = iota_tokens(32);
  const std::vector<MultimodalSpan> img{span(0, 4, 0xAAA)};
  const std::vector<ExtraHashKey> base{TextHashKey{"lora-a"}};
  std::vector<ExtraHashKey> keys = base;
  auto media = generate_mm_extra_keys(0, 32, img);
  keys.insert(keys.end(), media.begin(), media.end());
  const auto h = compute_block_hashes(toks, 32, img, base);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], hash_block_tokens(std::nullopt, toks, std::span<const ExtraHashKey>(keys)));
}

TEST(ComputeNewBlockHashes, ContinuesTheChain) {
  const auto toks = iota_tokens(128);
  const std::vector<MultimodalSpan> img{span(50, 60, 0xCAFE)};
  const auto all = compute_block_hashes(toks, 32, img, {});
  ASSERT_EQ(all.size(), 4u);
  const auto first = compute_block_hashes(std::span(toks).first(100), 32, img, {});
  ASSERT_EQ(first.size(), 3u);
  const auto next = compute_new_block_hashes(toks, 32, first, img, {});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], all[3]);
  EXPECT_EQ(compute_new_block_hashes(toks, 32, {}, img, {}), all);
  EXPECT_TRUE(compute_new_block_hashes(toks, 32, all, img, {}).empty());
  EXPECT_TRUE(compute_new_block_hashes(std::span(toks).first(100), 32, all, img, {}).empty());
}

TEST(GenerateMmExtraKeys, ImageSpanAcrossBlocks) {
  // [40, 296) with blocks of 32: one key for every block from 32 to 288.
  const std::vector<MultimodalSpan> img{span(40, 256, 0x77, 2, 1, 2)};
  for (std::size_t s = 0; s <= 320; s += 32) {
    const auto keys = generate_mm_extra_keys(s, 32, img);
    const bool overlaps = s >= 32 && s <= 288;
    ASSERT_EQ(keys.size(), overlaps ? 1u : 0u) << s;
    if (!overlaps) continue;
    const auto& m = std::get<MediaHashKey>(keys[0]);
    EXPECT_EQ(m.modality, SpanModality::Video);
    EXPECT_EQ(m.attention, SpanAttention::Bidirectional);
    EXPECT_EQ(m.item_index, 2u);
    EXPECT_EQ(m.content_hash, 0x77u);
    EXPECT_EQ(m.span_start, 40u);
    EXPECT_EQ(m.span_len, 256u);
    EXPECT_EQ(m.offset_in_block, static_cast<uint64_t>(40) - s);
  }
  const auto at64 = std::get<MediaHashKey>(generate_mm_extra_keys(64, 32, img)[0]);
  EXPECT_EQ(at64.offset_in_block, 0xFFFFFFFFFFFFFFE8ull);  // 40 - 64
}

TEST(GenerateMmExtraKeys, OneKeyPerItemWithItsIndex) {
  MultimodalSpan s = span(0, 8, 0x1, 5);
  s.extra_hash_keys = {0x10, 0x20, 0x30};
  s.item_end = 8;
  const std::vector<MultimodalSpan> spans{s};
  const auto keys = generate_mm_extra_keys(0, 16, spans);
  ASSERT_EQ(keys.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(std::get<MediaHashKey>(keys[j]).item_index, 5 + j);
    EXPECT_EQ(std::get<MediaHashKey>(keys[j]).content_hash, 0x10u * (j + 1));
  }
}

TEST(GenerateMmExtraKeys, CapsAtThirtyTwoWithOneWarning) {
  const std::string warning =
      "warning Block at token offset 64 has more than 32 overlapping multimodal features; "
      "capping extra keys";
  struct Case {
    std::size_t spans;
    std::size_t keys;
    bool warns;
  };
  for (const Case c : {Case{40, 32, true}, Case{32, 32, true}, Case{31, 31, false}}) {
    std::vector<MultimodalSpan> spans;
    for (std::size_t i = 0; i < c.spans; ++i) spans.push_back(span(64, 1, i, i));
    corrin_test::LogCapture log("corrin_core::paged_attention::block_hash");
    const auto keys = generate_mm_extra_keys(64, 32, spans);
    EXPECT_EQ(keys.size(), c.keys);
    EXPECT_EQ(log.has(warning), c.warns) << c.spans;
    EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corrin_core
