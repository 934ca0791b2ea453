#include "flashinfer/metadata.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corrin_core::flashinfer {
namespace {

using corrin_test::error_text;
using corrin_test::unwrap;
using Tables = std::vector<std::vector<std::size_t>>;

template <class T = int32_t>
std::vector<T> v(const tessra_core::Tensor& t) {
  return unwrap(t.to_vec1<T>());
}

TEST(MakePagedKvTensors, ListsPagesAndLastPageLengths) {
  const Tables tables{{}, {7}, {3, 9}};
  const std::vector<std::size_t> lens{0, 16, 17};
  const auto t = unwrap(make_paged_kv_tensors(tables, lens, 16, 4));
  EXPECT_EQ(v(t.page_offsets), (std::vector<int32_t>{0, 0, 1, 3}));
  EXPECT_EQ(v(t.page_ids), (std::vector<int32_t>{7, 3, 9, 0}));
  EXPECT_EQ(v(t.last_page_lens), (std::vector<int32_t>{0, 16, 1}));
  EXPECT_EQ(error_text(make_paged_kv_tensors(tables, lens, 16, 2)),
            "paged kv indices exceed padded length: nnz=3 padded=2");
}

TEST(MakePagedKvTensors, ExtraTableEntriesAreIgnoredAndShortTablesFail) {
  const Tables tables{{4, 5, 6, 7}};
  const std::vector<std::size_t> lens{20};
  const auto t = unwrap(make_paged_kv_tensors(tables, lens, 16, 2));
  EXPECT_EQ(v(t.page_ids), (std::vector<int32_t>{4, 5}));
  const std::vector<std::size_t> too_long{80};
  EXPECT_EQ(error_text(make_paged_kv_tensors(tables, too_long, 16, 8)),
            "paged kv block table is too small: context_len=80 block_size=16 blocks=5 table_len=4");
  const Tables big{{std::size_t{1} << 33}};
  const std::vector<std::size_t> one_page{10};
  EXPECT_EQ(error_text(make_paged_kv_tensors(big, one_page, 16, 2)),
            "number too large to fit in target type");
}

TEST(MakePagedKvTensors, EmptyBatch) {
  const auto t = unwrap(make_paged_kv_tensors({}, {}, 16, 3));
  EXPECT_EQ(v(t.page_offsets), std::vector<int32_t>{0});
  EXPECT_EQ(v(t.page_ids), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_TRUE(v(t.last_page_lens).empty());
}

TEST(MakePagedKvDecodeTensors, TilesPerChunk) {
  const Tables tables{{}, {0, 0, 0}, {0, 0, 0, 0, 0}};
  const std::vector<std::size_t> lens{0, 40, 70};
  const auto t = unwrap(make_paged_kv_decode_tensors(tables, lens, 16, 2, 6));
  EXPECT_EQ(v(t.tile_seq_ids), (std::vector<int32_t>{0, 1, 1, 2, 2, 2}));
  EXPECT_EQ(v(t.tile_chunk_ids), (std::vector<int32_t>{0, 0, 1, 0, 1, 2}));
  EXPECT_EQ(v(t.tile_offsets), (std::vector<int32_t>{0, 1, 3, 6}));
  EXPECT_EQ(v(t.chunk_tokens), std::vector<int32_t>{32});
  EXPECT_EQ(v<uint8_t>(t.tile_mask), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1}));

  const auto one = unwrap(make_paged_kv_decode_tensors(tables, lens, 16, std::nullopt, 6));
  EXPECT_EQ(v(one.tile_offsets), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(v(one.tile_seq_ids), (std::vector<int32_t>{0, 1, 2, 0, 0, 0}));
  EXPECT_EQ(v(one.chunk_tokens), std::vector<int32_t>{16});
  EXPECT_EQ(v<uint8_t>(one.tile_mask), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0}));

  const auto zero = unwrap(make_paged_kv_decode_tensors(tables, lens, 16, 0, 12));
  EXPECT_EQ(v(zero.tile_offsets), (std::vector<int32_t>{0, 1, 4, 9}));
  EXPECT_EQ(v(zero.chunk_tokens), std::vector<int32_t>{0});
}

TEST(MakePagedKvDecodeTensors, Failures) {
  const Tables tables{{0}};
  const std::vector<std::size_t> lens{40}, two{1, 2};
  EXPECT_EQ(error_text(make_paged_kv_decode_tensors(tables, lens, 16, 2, 4)),
            "paged kv decode block table is too small: context_len=40 block_size=16 blocks=3 "
            "table_len=1");
  EXPECT_EQ(error_text(make_paged_kv_decode_tensors(tables, two, 16, 2, 4)),
            "paged kv decode table/context length mismatch: tables=1 context_lens=2");
  const std::vector<std::size_t> small{10};
  EXPECT_EQ(error_text(make_paged_kv_decode_tensors(Tables{{0}}, small, 16, std::nullopt, 0)),
            "paged kv decode tiles exceed padded length: tiles=1 padded=0");
  EXPECT_EQ(error_text(make_paged_kv_decode_tensors(Tables{{0}}, small, 16, std::size_t{1} << 62, 1)),
            "paged kv chunk size overflow");
  EXPECT_EQ(error_text(make_paged_kv_decode_tensors(Tables{{0}}, small, 16, std::size_t{1} << 30, 1)),
            "number too large to fit in target type");
  EXPECT_FALSE(make_paged_kv_decode_tensors(Tables{{0}}, small, 0, 1, 1).has_value());
}

TEST(MakePagedKvDecodeTensorsFromLens, NoPaddingTiles) {
  const std::vector<std::size_t> lens{0, 40, 70};
  const auto t = unwrap(make_paged_kv_decode_tensors_from_lens(lens, 16, 2));
  EXPECT_EQ(v(t.tile_offsets), (std::vector<int32_t>{0, 1, 3, 6}));
  EXPECT_EQ(v<uint8_t>(t.tile_mask), (std::vector<uint8_t>(6, 1)));

  const auto empty = unwrap(make_paged_kv_decode_tensors_from_lens({}, 16, 2));
  EXPECT_EQ(v(empty.tile_seq_ids), std::vector<int32_t>{0});
  EXPECT_EQ(v(empty.tile_chunk_ids), std::vector<int32_t>{0});
  EXPECT_EQ(v(empty.tile_offsets), std::vector<int32_t>{0});
  EXPECT_EQ(v<uint8_t>(empty.tile_mask), std::vector<uint8_t>{0});
}

}  // namespace
}  // namespace corrin_core::flashinfer
