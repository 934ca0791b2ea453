#include "pipeline/inputs_processor/text_models_inputs_processor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device_map/mappers.h"
#include "paged_attention/kv_cache_manager.h"
#include "paged_attention/layers.h"
#include "pipeline/seq_fixture.h"
#include "test_util.h"

namespace corrin_core::pipeline {
namespace {

using corrin_core::testing::error_text;
using corrin_core::testing::SeqFixture;
using corrin_core::testing::unwrap;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
using Sizes = std::vector<std::size_t>;

template <class T>
std::vector<std::vector<T>> rows_of(const Tensor& t) {
  return unwrap(t.to_vec2<T>());
}

TokenSlices slices_of(const std::vector<std::vector<uint32_t>>& lists) {
  TokenSlices out;
  for (const auto& l : lists) out.emplace_back(l.data(), l.size());
  return out;
}

// ---- prompt chunks ----

struct PromptCase {
  const char* name;
  std::vector<std::vector<uint32_t>> toks;
  std::size_t chunk_offset;
  LastNContextLen last_n;
  bool raw;
  std::optional<Sizes> cached;
  std::vector<std::vector<uint32_t>> rows;
  Sizes offsets;
  Pairs context;
  Sizes positions;
};

class PromptChunkTable : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptChunkTable, BuildsRowsOffsetsWindowsAndPositions) {
  const PromptCase& c = GetParam();
  Sizes ids(c.toks.size());
  const TokenSlices toks = slices_of(c.toks);
  InputMetadata m = unwrap(make_prompt_chunk<uint32_t>(c.chunk_offset, toks, ids, Device::cpu(),
                                                       c.last_n, c.raw, nullptr, nullptr, c.cached,
                                                       std::nullopt));
  EXPECT_EQ(m.input_ids.dtype(), tessra_core::DType::U32);
  EXPECT_EQ(rows_of<uint32_t>(m.input_ids), c.rows);
  EXPECT_EQ(m.seqlen_offsets, c.offsets);
  EXPECT_EQ(m.context_lens, c.context);
  EXPECT_EQ(m.position_ids, c.positions);
  EXPECT_TRUE(m.flash_meta.causal);
  EXPECT_TRUE(m.flash_meta.cumulative_seqlens_q.empty());
  EXPECT_TRUE(m.flash_meta.cumulative_seqlens_k.empty());
  EXPECT_EQ(m.flash_meta.max_q, 0u);
  EXPECT_FALSE(m.paged_attn_meta);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptChunkTable,
    ::testing::Values(
        PromptCase{"TwoSequencesPadded",
                   {{1, 2, 3, 4, 5}, {6, 7, 8}},
                   0, std::nullopt, false, std::nullopt,
                   {{1, 2, 3, 4, 5}, {6, 7, 8, 0, 0}},
                   {0, 0}, {{4, 1}, {4, 1}}, {5, 3}},
        PromptCase{"OneSequence", {{9, 8, 7, 6}}, 0, std::nullopt, false, std::nullopt,
                   {{9, 8, 7, 6}}, {0}, {{3, 1}}, {4}},
        PromptCase{"LastNWithChunkOffset",
                   {{1, 2, 3, 4, 5}, {6, 7}},
                   10, std::pair<std::size_t, std::size_t>{3, 7}, false, std::nullopt,
                   {{1, 2, 3, 4, 5}, {6, 7, 0, 0, 0}},
                   {17, 17}, {{2, 3}, {2, 3}}, {15, 12}},
        PromptCase{"RawLogitsKeepWholeRows", {{1, 2, 3}, {4}}, 0, std::nullopt, true,
                   std::nullopt, {{1, 2, 3}, {4, 0, 0}}, {0, 0}, {{0, 3}, {0, 3}}, {3, 1}},
        PromptCase{"KeepCountAboveRowLength", {{1, 2}}, 0,
                   std::pair<std::size_t, std::size_t>{5, 0}, false, std::nullopt, {{1, 2}},
                   {0}, {{0, 5}}, {2}},
        PromptCase{"CachedPrefixShortensRows",
                   {{1, 2, 3, 4, 5}, {6, 7, 8}},
                   0, std::nullopt, false, Sizes{2, 0},
                   {{3, 4, 5}, {6, 7, 8}},
                   {2, 0}, {{2, 1}, {2, 1}}, {5, 3}},
        PromptCase{"CachedPrefixCoveringSliceIsAllPadding",
                   {{1, 2}, {3, 4, 5}},
                   0, std::nullopt, false, Sizes{2, 0},
                   {{0, 0, 0}, {3, 4, 5}},
                   {2, 0}, {{2, 1}, {2, 1}}, {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PromptChunk, RawLogitsWithLastNIsRefused) {
  const std::vector<std::vector<uint32_t>> lists{{1, 2}};
  Sizes ids{0};
  auto r = make_prompt_chunk<uint32_t>(0, slices_of(lists), ids, Device::cpu(),
                                       std::pair<std::size_t, std::size_t>{1, 0}, true, nullptr,
                                       nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(error_text(r), "`return_raw_logits` is incompatible with `last_n_context_len`");
}

TEST(PromptChunk, RowsFollowTheShorterOfIdsAndSlicesWhileTheWidthComesFromAllSlices) {
  const std::vector<std::vector<uint32_t>> lists{{1, 2}, {3, 4, 5, 6}};
  Sizes ids{0};
  InputMetadata m = unwrap(make_prompt_chunk<uint32_t>(0, slices_of(lists), ids, Device::cpu(),
                                                       std::nullopt, false, nullptr, nullptr,
                                                       std::nullopt, std::nullopt));
  EXPECT_EQ(rows_of<uint32_t>(m.input_ids), (std::vector<std::vector<uint32_t>>{{1, 2, 0, 0}}));
  EXPECT_EQ(m.context_lens, (Pairs{{3, 1}}));
}

TEST(PromptChunk, NoSlicesIsAnError) {
  EXPECT_EQ(error_text(make_prompt_chunk<uint32_t>(0, {}, {}, Device::cpu(), std::nullopt, false,
                                                   nullptr, nullptr, std::nullopt, std::nullopt)),
            "No sequences");
}

TEST(PromptChunk, I64InstancePadsTokensWithZero) {
  const std::vector<std::vector<uint32_t>> lists{{4000000000u, 2}, {3}};
  Sizes ids{0, 1};
  InputMetadata m = unwrap(make_prompt_chunk<int64_t>(0, slices_of(lists), ids, Device::cpu(),
                                                      std::nullopt, false, nullptr, nullptr,
                                                      std::nullopt, std::nullopt));
  EXPECT_EQ(m.input_ids.dtype(), tessra_core::DType::I64);
  EXPECT_EQ(rows_of<int64_t>(m.input_ids),
            (std::vector<std::vector<int64_t>>{{4000000000LL, 2}, {3, 0}}));
}

TEST(MakeTensorWithPad, PadsU32WithZeroAndI64WithMinusOne) {
  Tensor u = unwrap(_make_tensor_with_pad<uint32_t>({{1, 2}, {3}}, 3));
  EXPECT_EQ(unwrap(u.to_vec1<uint32_t>()), (std::vector<uint32_t>{1, 2, 0, 3, 0, 0}));
  Tensor i = unwrap(_make_tensor_with_pad<int64_t>({{5}, {}}, 2));
  EXPECT_EQ(unwrap(i.to_vec1<int64_t>()), (std::vector<int64_t>{5, -1, -1, -1}));
  EXPECT_EQ(error_text(_make_tensor_with_pad<uint32_t>({{1, 2, 3}}, 2)),
            "assertion failed: x_i.len() <= max_len");
}

TEST(GetPromptInput, UsesTheFirstSequencesTokenOffsetAndIndexesEverySequence) {
  SeqFixture f;
  Sequence* a = f.make({1, 2, 3});
  Sequence* b = f.make({4, 5});
  a->token_offset = 4;
  a->cached_prefix_len = 2;  // ignored without paged settings
  std::vector<Sequence*> seqs{a, b};
  ChunkOutput out = unwrap(get_prompt_input<uint32_t>(current_token_slices(seqs), seqs,
                                                      Device::cpu(), std::nullopt, false, nullptr,
                                                      nullptr, std::nullopt));
  EXPECT_EQ(out.seq_indices, (Sizes{0, 1}));
  EXPECT_EQ(out.inputs.seqlen_offsets, (Sizes{4, 4}));
  EXPECT_EQ(out.inputs.position_ids, (Sizes{7, 6}));
  EXPECT_EQ(rows_of<uint32_t>(out.inputs.input_ids),
            (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {4, 5, 0}}));
}

// ---- completion chunks ----

TEST(CompletionChunk, OneTrailingTokenPerSequence) {
  SeqFixture f;
  std::vector<Sequence*> seqs{f.make_counting(10), f.make_counting(20), f.make_counting(30)};
  InputMetadata m = unwrap(make_completion_chunk<uint32_t>(current_token_slices(seqs), seqs,
                                                           Device::cpu(), nullptr, nullptr, 1));
  EXPECT_EQ(rows_of<uint32_t>(m.input_ids), (std::vector<std::vector<uint32_t>>{{10}, {20}, {30}}));
  EXPECT_EQ(m.seqlen_offsets, (Sizes{9, 19, 29}));
  EXPECT_EQ(m.position_ids, (Sizes{10, 20, 30}));
  EXPECT_EQ(m.context_lens, (Pairs{{0, 1}, {0, 1}, {0, 1}}));
  EXPECT_TRUE(m.flash_meta.causal);
  EXPECT_FALSE(m.paged_attn_meta);
}

struct StagingCase {
  const char* name;
  std::vector<std::vector<uint32_t>> staged;
  std::size_t row_len;
};

class CompletionStaging : public ::testing::TestWithParam<StagingCase> {};

TEST_P(CompletionStaging, StagedTokensOnlyWhenTheWholeBatchAgrees) {
  const StagingCase& c = GetParam();
  SeqFixture f;
  std::vector<Sequence*> seqs;
  for (std::size_t i = 0; i < c.staged.size(); ++i) {
    seqs.push_back(f.make_counting(5 + i));
    seqs.back()->staged_draft_tokens = c.staged[i];
  }
  InputMetadata m = unwrap(make_completion_chunk<uint32_t>(current_token_slices(seqs), seqs,
                                                           Device::cpu(), nullptr, nullptr, 1));
  auto rows = rows_of<uint32_t>(m.input_ids);
  ASSERT_EQ(rows.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    ASSERT_EQ(rows[i].size(), c.row_len);
    EXPECT_EQ(rows[i][0], 5 + i);
    if (c.row_len > 1) {
      EXPECT_EQ(std::vector<uint32_t>(rows[i].begin() + 1, rows[i].end()), c.staged[i]);
    }
    EXPECT_EQ(m.seqlen_offsets[i], 4 + i);
    EXPECT_EQ(m.context_lens[i], (std::pair<std::size_t, std::size_t>{0, c.row_len}));
    EXPECT_EQ(m.position_ids[i], 4 + i + c.row_len);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionStaging,
    ::testing::Values(StagingCase{"TwoTwoZero", {{7, 8}, {7, 8}, {}}, 1},
                      StagingCase{"TwoTwoTwo", {{7, 8}, {9, 10}, {11, 12}}, 3},
                      StagingCase{"FirstHasNone", {{}, {7, 8}, {9, 10}}, 1},
                      StagingCase{"NoneAnywhere", {{}, {}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompletionChunk, TrailingCountAboveTheSliceTakesTheWholeSlice) {
  SeqFixture f;
  std::vector<Sequence*> seqs{f.make({3, 4})};
  InputMetadata m = unwrap(make_completion_chunk<uint32_t>(current_token_slices(seqs), seqs,
                                                           Device::cpu(), nullptr, nullptr, 5));
  EXPECT_EQ(rows_of<uint32_t>(m.input_ids), (std::vector<std::vector<uint32_t>>{{3, 4}}));
  EXPECT_EQ(m.seqlen_offsets, (Sizes{0}));
  EXPECT_EQ(m.context_lens, (Pairs{{0, 2}}));
  EXPECT_EQ(m.position_ids, (Sizes{2}));
}

TEST(CompletionChunk, RowsOfDifferentLengthsFailToConcatenate) {
  SeqFixture f;
  std::vector<Sequence*> seqs{f.make({1, 2, 3}), f.make({4})};
  EXPECT_FALSE(make_completion_chunk<uint32_t>(current_token_slices(seqs), seqs, Device::cpu(),
                                               nullptr, nullptr, 3));
}

TEST(CompletionChunk, I64InstanceWidensStagedTokens) {
  SeqFixture f;
  std::vector<Sequence*> seqs{f.make({1, 2})};
  seqs[0]->staged_draft_tokens = {4000000000u};
  InputMetadata m = unwrap(make_completion_chunk<int64_t>(current_token_slices(seqs), seqs,
                                                          Device::cpu(), nullptr, nullptr, 1));
  EXPECT_EQ(rows_of<int64_t>(m.input_ids), (std::vector<std::vector<int64_t>>{{2, 4000000000LL}}));
}

TEST(CompletionInputWindowed, WindowAboveTheLengthStartsAtZero) {
  SeqFixture f;
  std::vector<Sequence*> seqs{f.make({1, 2, 3})};
  ChunkOutput out = unwrap(get_completion_input_windowed(current_token_slices(seqs), seqs,
                                                         Device::cpu(), false, std::nullopt, false,
                                                         nullptr, nullptr, std::nullopt, 8));
  EXPECT_EQ(rows_of<uint32_t>(out.inputs.input_ids), (std::vector<std::vector<uint32_t>>{{1, 2, 3}}));
  EXPECT_EQ(out.inputs.seqlen_offsets, (Sizes{0}));
  EXPECT_EQ(out.seq_indices, (Sizes{0}));
}

// ---- the text inputs processor ----

struct ProcessorFixture : ::testing::Test {
  SeqFixture f;
  TextInputsProcessor processor;

  ModelInputs run(std::vector<Sequence*>& seqs, bool is_prompt, bool is_xlora, bool no_kv_cache,
                  std::optional<std::size_t> window = std::nullopt,
                  std::vector<std::size_t>* seq_indices = nullptr) {
    ProcessInputsArgs args;
    args.input_seqs = seqs;
    args.is_prompt = is_prompt;
    args.is_xlora = is_xlora;
    args.no_kv_cache = no_kv_cache;
    args.sliding_window = window;
    InputProcessorOutput out = unwrap(processor.process_inputs(std::move(args)));
    if (seq_indices) *seq_indices = out.seq_indices;
    return unwrap(out.inputs.take<ModelInputs>());
  }
};

TEST_F(ProcessorFixture, DefaultRoadPromptStep) {
  std::vector<Sequence*> seqs{f.make({5, 6, 7}), f.make({8, 9})};
  Sizes idx;
  ModelInputs in = run(seqs, true, false, false, 4096, &idx);
  EXPECT_EQ(idx, (Sizes{0, 1}));
  EXPECT_EQ(rows_of<uint32_t>(in.input_ids), (std::vector<std::vector<uint32_t>>{{5, 6, 7}, {8, 9, 0}}));
  EXPECT_EQ(in.seqlen_offsets, (Sizes{0, 0}));
  EXPECT_EQ(in.context_lens, (Pairs{{2, 1}, {2, 1}}));
  EXPECT_EQ(in.position_ids, (Sizes{3, 2}));
  EXPECT_FALSE(in.is_decode);
  EXPECT_FALSE(in.input_ids_full);
  EXPECT_FALSE(in.seqlen_offsets_full);
  EXPECT_FALSE(in.flash_meta_full);
}

TEST_F(ProcessorFixture, DefaultRoadCompletionStep) {
  std::vector<Sequence*> seqs{f.make_counting(6), f.make_counting(6)};
  ModelInputs in = run(seqs, false, false, false);
  EXPECT_EQ(rows_of<uint32_t>(in.input_ids), (std::vector<std::vector<uint32_t>>{{6}, {6}}));
  EXPECT_EQ(in.seqlen_offsets, (Sizes{5, 5}));
  EXPECT_EQ(in.context_lens, (Pairs{{0, 1}, {0, 1}}));
  EXPECT_EQ(in.position_ids, (Sizes{6, 6}));
  EXPECT_TRUE(in.is_decode);
}

TEST_F(ProcessorFixture, WithoutKvCacheACompletionStepIsBuiltAsAPrompt) {
  std::vector<Sequence*> seqs{f.make_counting(4)};
  ModelInputs in = run(seqs, false, false, true, 2);
  EXPECT_EQ(rows_of<uint32_t>(in.input_ids), (std::vector<std::vector<uint32_t>>{{1, 2, 3, 4}}));
  EXPECT_EQ(in.context_lens, (Pairs{{3, 1}}));
  EXPECT_TRUE(in.is_decode);
}

TEST_F(ProcessorFixture, XloraPromptSharesTheTokenTensorWithTheFullPass) {
  std::vector<Sequence*> seqs{f.make({1, 2, 3})};
  ModelInputs in = run(seqs, true, true, false);
  ASSERT_TRUE(in.input_ids_full);
  EXPECT_EQ(in.input_ids_full->id(), in.input_ids.id());
  EXPECT_EQ(in.seqlen_offsets_full, in.seqlen_offsets);
  ASSERT_TRUE(in.flash_meta_full);
  EXPECT_EQ(in.flash_meta_full->causal, in.flash_meta.causal);
  EXPECT_FALSE(in.is_decode);
}

TEST_F(ProcessorFixture, XloraCompletionTakesPositionsFromTheFullPass) {
  std::vector<Sequence*> seqs{f.make_counting(4), f.make_counting(4)};
  Sizes idx;
  ModelInputs in = run(seqs, false, true, false, std::nullopt, &idx);
  EXPECT_EQ(rows_of<uint32_t>(in.input_ids), (std::vector<std::vector<uint32_t>>{{4}, {4}}));
  ASSERT_TRUE(in.input_ids_full);
  EXPECT_EQ(rows_of<uint32_t>(*in.input_ids_full),
            (std::vector<std::vector<uint32_t>>{{1, 2, 3, 4}, {1, 2, 3, 4}}));
  EXPECT_EQ(in.seqlen_offsets, (Sizes{3, 3}));
  EXPECT_EQ(in.seqlen_offsets_full, (Sizes{0, 0}));
  EXPECT_EQ(in.context_lens, (Pairs{{0, 1}, {0, 1}}));
  EXPECT_EQ(in.position_ids, (Sizes{4, 4}));
  EXPECT_TRUE(in.is_decode);
  EXPECT_EQ(idx, (Sizes{0, 1}));
}

TEST_F(ProcessorFixture, PrefillTokensAreTheOnlyTokensSeen) {
  Sequence* s = f.make({1, 2, 3, 4, 5, 6});
  s->prefill_prompt_toks = std::vector<uint32_t>{5, 6};
  s->token_offset = 4;
  std::vector<Sequence*> seqs{s};
  ModelInputs in = run(seqs, true, false, false);
  EXPECT_EQ(rows_of<uint32_t>(in.input_ids), (std::vector<std::vector<uint32_t>>{{5, 6}}));
  EXPECT_EQ(in.seqlen_offsets, (Sizes{4}));
  EXPECT_EQ(in.position_ids, (Sizes{6}));
}

TEST_F(ProcessorFixture, TypeIsTextAndPagedPlanningTouchesNothing) {
  std::vector<Sequence*> seqs{f.make({1, 2})};
  EXPECT_EQ(processor.get_type(), InputsProcessorType::Text);
  unwrap(processor.prepare_for_paged_prompt_planning(nullptr, seqs, nullptr));
  EXPECT_EQ(seqs[0]->tokens, (std::vector<uint32_t>{1, 2}));
}

TEST_F(ProcessorFixture, ABoxOfAnotherTypeIsRefused) {
  BoxedInputs box = BoxedInputs::make(std::string("not inputs"));
  EXPECT_EQ(error_text(box.take<ModelInputs>()), "Downcast failed.");
}

}  // namespace
}  // namespace corrin_core::pipeline

// ---- completion chunks under paged attention ----

namespace corrin_core::pipeline {
namespace {

struct PagedCompletionFixture : ::testing::Test {
  SeqFixture f;
  DummyDeviceMapper mapper{Device::cpu()};
  PagedAttentionMeta settings;
  std::vector<Sequence*> seqs;

  void SetUp() override {
    settings.block_size = 16;
    settings.max_context_tokens = 16 * 63;
    settings.kv_cache_manager = std::make_shared<LockedKVCacheManager>(
        KVCacheManager(64, 16, false, std::vector<uint32_t>{0}));
    seqs.push_back(f.make_counting(40));
    settings.kv_cache_manager->manager.req_to_blocks[seqs[0]->id].blocks = {7, 3, 9};
  }
  InputMetadata build(bool graphs = true, std::size_t trailing = 1) {
    return unwrap(make_completion_chunk_with_graphs<uint32_t>(
        current_token_slices(seqs), seqs, Device::cpu(), &settings, &mapper, trailing, graphs));
  }
  static const Tensor& on_cpu(const flashinfer::PerDevice& m) {
    return m.at(tessra_core::DeviceLocation::cpu());
  }
};

TEST_F(PagedCompletionFixture, WorkedExample) {
  InputMetadata m = build();
  EXPECT_EQ(m.seqlen_offsets, (Sizes{39}));
  EXPECT_EQ(m.context_lens, (Pairs{{0, 1}}));
  EXPECT_EQ(m.position_ids, (Sizes{40}));
  ASSERT_TRUE(m.paged_attn_meta);
  const PagedAttentionInputMetadata& p = *m.paged_attn_meta;
  EXPECT_EQ(unwrap(on_cpu(p.slot_mappings).to_vec1<int64_t>()), (std::vector<int64_t>{151}));
  ASSERT_TRUE(p.block_tables);
  const Tensor& table = on_cpu(*p.block_tables);
  EXPECT_EQ(table.dims(), (std::vector<std::size_t>{1, 128}));
  auto row = unwrap(table.to_vec2<uint32_t>())[0];
  EXPECT_EQ(std::vector<uint32_t>(row.begin(), row.begin() + 4), (std::vector<uint32_t>{7, 3, 9, 0}));
  EXPECT_EQ(p.max_context_len, std::optional<std::size_t>(40));
  EXPECT_EQ(p.max_full_context_len, std::optional<std::size_t>(40));
  EXPECT_EQ(p.kv_lens, (std::optional<Sizes>(Sizes{40})));
  EXPECT_EQ(p.context_ends, (std::optional<Sizes>(Sizes{40})));
  EXPECT_EQ(unwrap(on_cpu(*p.context_lens).to_vec1<uint32_t>()), (std::vector<uint32_t>{40}));
  EXPECT_FALSE(p.is_first_prompt_chunk);
  EXPECT_TRUE(p.is_final_prompt_chunk);
  EXPECT_FALSE(p.cached_prefix_lens);
  ASSERT_TRUE(p.flashinfer);
  EXPECT_FALSE(p.flashinfer->second);
  EXPECT_EQ(p.flashinfer->first.max_context_row, std::optional<uint64_t>(40));
  EXPECT_TRUE(m.flash_meta.causal);
}

TEST_F(PagedCompletionFixture, StagedTokensGetConsecutiveSlotsAndOneRowEach) {
  seqs[0]->staged_draft_tokens = {100, 101};
  InputMetadata m = build();
  EXPECT_EQ(m.position_ids, (Sizes{42}));
  const PagedAttentionInputMetadata& p = *m.paged_attn_meta;
  EXPECT_EQ(unwrap(on_cpu(p.slot_mappings).to_vec1<int64_t>()), (std::vector<int64_t>{151, 152, 153}));
  EXPECT_EQ(p.kv_lens, (std::optional<Sizes>(Sizes{40, 41, 42})));
  EXPECT_EQ(on_cpu(*p.block_tables).dims(), (std::vector<std::size_t>{3, 128}));
}

TEST_F(PagedCompletionFixture, SlidingWindowKeepsTheBlocksTheWindowStillCovers) {
  settings.sliding_window = 16;
  InputMetadata m = build();
  const PagedAttentionInputMetadata& p = *m.paged_attn_meta;
  EXPECT_EQ(p.kv_lens, (std::optional<Sizes>(Sizes{24})));
  EXPECT_EQ(p.context_ends, (std::optional<Sizes>(Sizes{40})));
  auto row = unwrap(on_cpu(*p.block_tables).to_vec2<uint32_t>())[0];
  EXPECT_EQ(row[0], 3u);
  EXPECT_EQ(row[1], 9u);
  // Capacity min(max_context_tokens, 16 + 15) = 31 tokens: two blocks wide.
  EXPECT_EQ(row.size(), 2u);
  ASSERT_TRUE(p.flashinfer->second);
  EXPECT_EQ(p.flashinfer->second->max_context_row, std::optional<uint64_t>(24));
  EXPECT_EQ(p.flashinfer->first.max_context_row, std::optional<uint64_t>(40));
}

TEST_F(PagedCompletionFixture, WithoutCudaGraphsTheTableIsAsWideAsTheLongestRow) {
  InputMetadata m = build(false);
  EXPECT_EQ(on_cpu(*m.paged_attn_meta->block_tables).dims(), (std::vector<std::size_t>{1, 3}));
}

TEST_F(PagedCompletionFixture, HeadMajorDecodeCarriesNoTables) {
  settings.attention_kernel = AttentionKernelKind::HeadMajor;
  InputMetadata m = build();
  const PagedAttentionInputMetadata& p = *m.paged_attn_meta;
  EXPECT_FALSE(p.block_tables);
  EXPECT_FALSE(p.context_lens);
  EXPECT_FALSE(p.full_block_tables);
  EXPECT_FALSE(p.max_context_len);
  EXPECT_EQ(p.kv_lens, (std::optional<Sizes>(Sizes{40})));
  EXPECT_FALSE(p.flashinfer->first.max_context_row);
  EXPECT_FALSE(p.flashinfer->first.block_tables);
}

TEST_F(PagedCompletionFixture, ASequenceWithoutBlocksOrWithTooFewIsRefused) {
  settings.kv_cache_manager->manager.req_to_blocks.clear();
  EXPECT_EQ(error_text(make_completion_chunk<uint32_t>(current_token_slices(seqs), seqs,
                                                       Device::cpu(), &settings, &mapper, 1)),
            "Sequence must have allocated blocks for completion");
  settings.kv_cache_manager->manager.req_to_blocks[seqs[0]->id].blocks = {7, 3};
  EXPECT_EQ(error_text(make_completion_chunk<uint32_t>(current_token_slices(seqs), seqs,
                                                       Device::cpu(), &settings, &mapper, 1)),
            "Block table is too small (completion)! block_pos=39 block_size=16 table_len=2");
}

}  // namespace
}  // namespace corrin_core::pipeline
