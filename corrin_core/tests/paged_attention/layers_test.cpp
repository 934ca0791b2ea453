#include "paged_attention/layers.h"

#include <gtest/gtest.h>

#include "paged_attention/kv_cache_manager.h"
#include "sequence/sequence.h"
#include "test_support.h"

namespace corrin_core {
namespace {

using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::DeviceLocation;
using tessra_core::DType;
using tessra_core::Tensor;

constexpr const char* kNeedsGpu = "Paged attention requires the CUDA or Metal feature flags.";

template <class T>
std::vector<T> values(const PerDeviceTensors& m) {
  EXPECT_EQ(m.size(), 1u);
  const Tensor& t = m.at(DeviceLocation::cpu());
  return unwrap(unwrap(t.flatten_all()).to_vec1<T>());
}

TEST(PagedAttention, EveryEntryReportsThatItNeedsAGraphicsProcessor) {
  EXPECT_EQ(error_text(PagedAttention::create({8, 2, 64, 64}, Device::cpu(), std::nullopt)),
            kNeedsGpu);
  EXPECT_EQ(error_text(PagedAttention::create({8, 2, 64, 64}, Device::cpu(),
                                              std::vector<float>{0.5f})),
            kNeedsGpu);
}

TEST(PagedAttentionInputMetadata, DummyOnTheCpu) {
  const auto m = unwrap(PagedAttentionInputMetadata::dummy(Device::cpu()));
  ASSERT_EQ(m.slot_mappings.size(), 1u);
  EXPECT_EQ(values<float>(m.slot_mappings), std::vector<float>{0.0f});
  EXPECT_EQ(m.num_attn_heads, 1u);
  EXPECT_EQ(m.num_kv_heads, 1u);
  EXPECT_EQ(m.k_head_dim, 1u);
  EXPECT_TRUE(m.is_first_prompt_chunk);
  EXPECT_TRUE(m.is_final_prompt_chunk);
  EXPECT_FALSE(m.bidirectional_attention);
  EXPECT_FALSE(m.has_mm_prefix_ranges);
  EXPECT_FALSE(m.block_size || m.block_tables || m.context_lens || m.flashinfer || m.kv_lens);
  EXPECT_FALSE(PagedAttentionInputMetadata::dummy(Device::cuda()).has_value());
}

PagedAttentionInputMetadata prompt_source() {
  PagedAttentionInputMetadata m;
  m.block_size = 16;
  m.num_attn_heads = 8;
  m.num_kv_heads = 2;
  m.k_head_dim = 64;
  m.is_first_prompt_chunk = true;
  m.is_final_prompt_chunk = true;
  m.bidirectional_attention = true;
  m.has_mm_prefix_ranges = true;
  m.block_tables = PerDeviceTensors{};
  return m;
}

TEST(ReducedPrefillMetadata, BuildsTheQueryTensors) {
  const auto src = prompt_source();
  const std::vector<Device> devices{Device::cpu()};
  const std::vector<std::size_t> cached{10, 20}, queries{1, 3};
  const auto m = unwrap(src.for_reduced_prefill_queries(devices, cached, queries));
  EXPECT_EQ(values<uint32_t>(*m.query_positions), (std::vector<uint32_t>{10, 10, 10, 20, 21, 22}));
  EXPECT_EQ(values<uint32_t>(*m.cu_query_lens), (std::vector<uint32_t>{0, 1, 4}));
  EXPECT_EQ(values<uint32_t>(*m.cu_key_lens), (std::vector<uint32_t>{0, 11, 34}));
  EXPECT_EQ(values<uint32_t>(*m.context_lens), (std::vector<uint32_t>{11, 23}));
  EXPECT_EQ(m.slot_mappings.at(DeviceLocation::cpu()).dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(values<int64_t>(m.slot_mappings), (std::vector<int64_t>{0, -1, -1, 0, 0, 0}));

  EXPECT_EQ(m.block_size, 16u);
  EXPECT_EQ(m.max_context_len, 23u);
  EXPECT_FALSE(m.max_full_context_len.has_value());
  EXPECT_FALSE(m.full_context_lens.has_value());
  EXPECT_EQ(m.kv_lens, (std::vector<std::size_t>{11, 23}));
  EXPECT_EQ(m.context_ends, (std::vector<std::size_t>{11, 23}));
  EXPECT_EQ(m.cached_prefix_lens, cached);
  EXPECT_EQ(m.query_lens, queries);
  EXPECT_TRUE(m.block_tables.has_value());
  EXPECT_FALSE(m.full_block_tables.has_value());
  EXPECT_FALSE(m.flashinfer.has_value());
  EXPECT_EQ(m.num_attn_heads, 8u);
  EXPECT_EQ(m.num_kv_heads, 2u);
  EXPECT_EQ(m.k_head_dim, 64u);
  EXPECT_FALSE(m.is_first_prompt_chunk);
  EXPECT_TRUE(m.is_final_prompt_chunk);
  EXPECT_FALSE(m.bidirectional_attention);
  EXPECT_TRUE(m.has_mm_prefix_ranges);
}

TEST(ReducedPrefillMetadata, FullTablesGiveFullLengths) {
  auto src = prompt_source();
  src.full_block_tables = PerDeviceTensors{};
  src.kv_lens = std::vector<std::size_t>{40};
  src.context_ends = std::vector<std::size_t>{50};
  const std::vector<Device> devices{Device::cpu()};
  const std::vector<std::size_t> cached{7}, queries{2};
  const auto m = unwrap(src.for_reduced_prefill_queries(devices, cached, queries));
  EXPECT_EQ(m.max_full_context_len, 9u);
  ASSERT_TRUE(m.full_context_lens.has_value());
  EXPECT_EQ(values<uint32_t>(*m.full_context_lens), std::vector<uint32_t>{9});
  EXPECT_EQ(m.kv_lens, std::vector<std::size_t>{40});
  EXPECT_EQ(m.context_ends, std::vector<std::size_t>{50});
}

TEST(ReducedPrefillMetadata, ReplacesTheFlashInferPlans) {
  auto src = prompt_source();
  src.kv_lens = std::vector<std::size_t>{40};
  src.context_ends = std::vector<std::size_t>{3000};
  flashinfer::FlashInferMetadata fi;
  fi.second = flashinfer::FlashInferPagedAttentionView{};
  fi.second->max_context_row = 77;
  fi.extra_first = PerDeviceTensors{};
  src.flashinfer = fi;
  const std::vector<Device> devices{Device::cpu()};
  const std::vector<std::size_t> cached{38}, queries{2};
  const auto m = unwrap(src.for_reduced_prefill_queries(devices, cached, queries));
  ASSERT_TRUE(m.flashinfer.has_value());
  // Chunk view (the second) from the key lengths: 3 pages, one tile of 128 pages.
  EXPECT_EQ(values<int32_t>(m.flashinfer->second->paged_kv.page_offsets), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(values<int32_t>(m.flashinfer->second->paged_kv.last_page_lens), std::vector<int32_t>{8});
  EXPECT_EQ(values<int32_t>(m.flashinfer->second->tile_plan.chunk_tokens), std::vector<int32_t>{2048});
  EXPECT_EQ(m.flashinfer->second->max_context_row, 77u);
  // Full view from the context ends: 188 pages in two tiles.
  EXPECT_EQ(values<int32_t>(m.flashinfer->first.paged_kv.page_offsets), (std::vector<int32_t>{0, 188}));
  EXPECT_EQ(values<int32_t>(m.flashinfer->first.tile_plan.tile_offsets), (std::vector<int32_t>{0, 2}));
  EXPECT_FALSE(m.flashinfer->extra_first.has_value());
}

TEST(ReducedPrefillMetadata, Failures) {
  const auto src = prompt_source();
  const std::vector<Device> devices{Device::cpu()};
  const std::vector<std::size_t> five{5}, zero{0}, two{5, 6}, one{1};
  EXPECT_EQ(error_text(src.for_reduced_prefill_queries(devices, five, zero)),
            "reduced prefill metadata requires at least one query token");
  EXPECT_EQ(error_text(src.for_reduced_prefill_queries(devices, {}, {})),
            "reduced prefill metadata requires at least one query token");
  EXPECT_EQ(error_text(src.for_reduced_prefill_queries(devices, two, one)),
            "reduced prefill metadata length mismatch: cached=2 query=1");
  auto no_block = src;
  no_block.block_size.reset();
  EXPECT_EQ(error_text(no_block.for_reduced_prefill_queries(devices, five, one)),
            "missing paged attention block size");
  const std::vector<Device> gpu{Device::cuda()};
  EXPECT_FALSE(src.for_reduced_prefill_queries(gpu, five, one).has_value());
}

TEST(CudaGraphBlockTableLen, PadsWidths) {
  struct Case {
    std::size_t width;
    std::optional<std::size_t> cap;
    std::size_t want;
  };
  const Case cases[] = {{5, std::nullopt, 128},  {130, std::nullopt, 256}, {0, std::nullopt, 128},
                        {128, std::nullopt, 128}, {5, 4096, 256},          {300, 4096, 300}};
  for (const Case& c : cases) {
    EXPECT_EQ(cuda_graph_block_table_len_with_cap(c.width, 16, c.cap, true), c.want) << c.width;
    EXPECT_EQ(cuda_graph_block_table_len_with_cap(c.width, 16, c.cap, false), c.width);
  }
  EXPECT_EQ(cuda_graph_block_table_len_with_cap(1, 32, std::nullopt, true), 64u);
}

struct SeqFixture {
  std::pair<rt::Sender<Response>, rt::Receiver<Response>> ch = rt::channel<Response>(4);
  SharedGroup group{SequenceGroup(1, false, true)};

  std::unique_ptr<Sequence> make(std::size_t id, std::vector<MultimodalSpan> spans) {
    SequenceParams p;
    p.tokens = std::vector<uint32_t>(1000, 1);
    p.id = id;
    p.layers = 1;
    p.response_sender = ch.first;
    auto s = Sequence::new_waiting(
        std::move(p),
        unwrap(Sampler::create(1.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, {})), group);
    s->set_mm_features(std::move(spans));
    return s;
  }
};

MultimodalSpan bidirectional(std::size_t start, std::size_t len) {
  MultimodalSpan s;
  s.extra_hash_keys = {1};
  s.token_start = start;
  s.token_len = len;
  s.policy = 1;
  return s;
}

TEST(PagedAttentionMeta, NoncausalContextFollowsTheStepsSequences) {
  SeqFixture f;
  PagedAttentionMeta meta;
  meta.sliding_window = 512;
  auto long_span = f.make(1, {bidirectional(10, 600)});
  auto short_span = f.make(2, {bidirectional(20, 256)});

  std::vector<Sequence*> step1{long_span.get()};
  EXPECT_FALSE(meta.set_noncausal_mm_context(step1));
  EXPECT_TRUE(meta.noncausal_ranges.empty());

  std::vector<Sequence*> step2{short_span.get()};
  EXPECT_TRUE(meta.set_noncausal_mm_context(step2));
  EXPECT_EQ(meta.noncausal_ranges, (NoncausalRangeMap{{2, {{20, 276}}}}));

  // Nothing left over from the previous step.
  EXPECT_FALSE(meta.set_noncausal_mm_context(step1));
  EXPECT_FALSE(meta.has_noncausal_ranges);
  EXPECT_TRUE(meta.noncausal_ranges.empty());

  meta.sliding_window.reset();
  EXPECT_TRUE(meta.set_noncausal_mm_context(step1));
  EXPECT_EQ(meta.noncausal_ranges.at(1), (std::vector<TokenRange>{{10, 610}}));
}

}  // namespace
}  // namespace corrin_core
