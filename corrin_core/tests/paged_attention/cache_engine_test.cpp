#include "paged_attention/cache_engine.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corrin_core {
namespace {

using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::Device;
using tessra_core::DType;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// 28 layers, 2 KV heads, head dimensions 128: 512 elements per token.
ModelConfigMetadata qwen_like() {
  ModelConfigMetadata m;
  m.max_seq_len = 32768;
  m.num_layers = 28;
  m.hidden_size = 1536;
  m.num_kv_heads = 2;
  m.num_attn_heads = 12;
  m.k_head_dim = 128;
  m.v_head_dim = 128;
  return m;
}

std::vector<std::optional<Device>> cpu_layers(std::size_t n) {
  return std::vector<std::optional<Device>>(n, std::nullopt);
}

MemoryQuery fixed_memory(uint64_t total, uint64_t available) {
  return [=](Device) -> Result<MemoryUsage> { return MemoryUsage{total, available}; };
}

Result<CacheConfig> size(const KvMemoryTarget& target, std::optional<std::size_t> block = std::nullopt,
                         DType dtype = DType::F16, KvElementChoice choice = KvElementChoice::Auto,
                         const MemoryQuery& query = query_memory) {
  const auto cfg = qwen_like().as_config();
  return calculate_cache_config(target, block, dtype, choice, *cfg, Device::cpu(), cpu_layers(28),
                                true, std::nullopt, std::nullopt, query);
}

KvMemoryTarget megabytes(std::size_t mb) { return {KvMemoryTarget::Megabytes{mb}}; }

TEST(CalculateCacheConfig, BlockSizes) {
  EXPECT_EQ(unwrap(size(megabytes(512))).block_size, 32u);
  EXPECT_EQ(unwrap(size(megabytes(512), 8)).block_size, 8u);
  EXPECT_EQ(unwrap(size(megabytes(512), 16)).block_size, 16u);
  EXPECT_EQ(error_text(size(megabytes(512), 24)), "Block size must be in [8, 16, 32], got 24");
}

TEST(CalculateCacheConfig, MegabytesBudget) {
  const CacheConfig c = unwrap(size(megabytes(512)));
  EXPECT_EQ(c.num_gpu_blocks, 585u);
  EXPECT_EQ(c.num_gpu_blocks * c.block_size, 18720u);
  EXPECT_EQ(c.kv_cache_group_ids, std::vector<uint32_t>{0});
  EXPECT_EQ(c.cache_type, KvElementChoice::Auto);
}

TEST(CalculateCacheConfig, ContextTokensBudget) {
  const CacheConfig c = unwrap(size({KvMemoryTarget::ContextTokens{4096}}));
  EXPECT_EQ(c.num_gpu_blocks, 128u);  // 112 MiB
  EXPECT_EQ(c.num_gpu_blocks * c.block_size, 4096u);
}

TEST(CalculateCacheConfig, BestEffortBudget) {
  EXPECT_EQ(error_text(size({KvMemoryTarget::BestEffort{100, 200}})),
            "Best-effort PagedAttention KV cache target 100 MB is below the required minimum 200 MB.");
  EXPECT_EQ(unwrap(size({KvMemoryTarget::BestEffort{100, std::nullopt}})).num_gpu_blocks,
            unwrap(size(megabytes(100))).num_gpu_blocks);
  EXPECT_EQ(unwrap(size({KvMemoryTarget::BestEffort{200, 200}})).num_gpu_blocks,
            unwrap(size(megabytes(200))).num_gpu_blocks);
}

TEST(CalculateCacheConfig, UtilizationBudget) {
  // 16 GiB total, 10 available: 6144 MiB used, budget 8192 - 6144 = 2048 MiB.
  const auto c = unwrap(size({KvMemoryTarget::Utilization{0.5f}}, std::nullopt, DType::F16,
                             KvElementChoice::Auto, fixed_memory(16 * kGiB, 10 * kGiB)));
  EXPECT_EQ(c.num_gpu_blocks, unwrap(size(megabytes(2048))).num_gpu_blocks);
  // 4 GiB available: budget 0, so no block fits.
  EXPECT_EQ(error_text(size({KvMemoryTarget::Utilization{0.5f}}, std::nullopt, DType::F16,
                            KvElementChoice::Auto, fixed_memory(16 * kGiB, 4 * kGiB))),
            "Num GPU blocks is 0. This means there is not enough memory. Either reduce the memory "
            "amount/utilization/context size or disable PagedAttention.");
}

TEST(CalculateCacheConfig, UtilizationWithAssumedUsage) {
  // 28 GiB assumed over 28 layer entries: 1 GiB used per device.
  const auto cfg = qwen_like().as_config();
  const auto c = unwrap(calculate_cache_config(
      {KvMemoryTarget::Utilization{0.5f}}, std::nullopt, DType::F16, KvElementChoice::Auto, *cfg,
      Device::cpu(), cpu_layers(28), true, 28 * kGiB, std::nullopt, fixed_memory(16 * kGiB, 0)));
  EXPECT_EQ(c.num_gpu_blocks, unwrap(size(megabytes(8192 - 1024))).num_gpu_blocks);
}

TEST(CalculateCacheConfig, UtilizationTakesTheSmallestDevice) {
  const auto cfg = qwen_like().as_config();
  int calls = 0;
  MemoryQuery query = [&](Device) -> Result<MemoryUsage> {
    return ++calls == 2 ? MemoryUsage{16 * kGiB, 12 * kGiB} : MemoryUsage{16 * kGiB, 16 * kGiB};
  };
  const auto c = unwrap(calculate_cache_config(
      {KvMemoryTarget::Utilization{0.5f}}, std::nullopt, DType::F16, KvElementChoice::Auto, *cfg,
      Device::cpu(), cpu_layers(3), true, std::nullopt, std::nullopt, query));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(c.num_gpu_blocks, unwrap(size(megabytes(4096))).num_gpu_blocks);
}

TEST(CalculateCacheConfig, FailedMemoryQueryFailsTheCall) {
  const auto cfg = qwen_like().as_config();
  std::vector<std::optional<Device>> layers{std::nullopt, Device::cuda()};
  EXPECT_EQ(error_text(calculate_cache_config({KvMemoryTarget::Utilization{0.9f}}, std::nullopt,
                                              DType::F16, KvElementChoice::Auto, *cfg,
                                              Device::cpu(), layers, true)),
            "Cannot query memory for CUDA device");
  EXPECT_EQ(error_text(calculate_cache_config({KvMemoryTarget::Utilization{0.9f}}, std::nullopt,
                                              DType::F16, KvElementChoice::Auto, *cfg,
                                              Device::cpu(), {}, true)),
            "PagedAttention memory utilization needs at least one layer device");
}

TEST(CalculateCacheConfig, RealCpuMemoryGivesBlocks) {
  const auto c = unwrap(size({KvMemoryTarget::Utilization{1.0f}}));
  EXPECT_GT(c.num_gpu_blocks, 0u);
}

TEST(CalculateCacheConfig, Fp8HalvesTheElementSize) {
  const auto f16 = unwrap(size(megabytes(512)));
  const auto f8 = unwrap(size(megabytes(512), std::nullopt, DType::F16, KvElementChoice::F8E4M3));
  EXPECT_EQ(f8.num_gpu_blocks, 2 * f16.num_gpu_blocks);
  EXPECT_EQ(f8.cache_type, KvElementChoice::F8E4M3);
}

TEST(CalculateCacheConfig, RejectsWhatCannotBeSized) {
  EXPECT_EQ(error_text(size(megabytes(512), std::nullopt, DType::F4)),
            "PagedAttention KV cache type F4 has no element size");
  ModelConfigMetadata empty = qwen_like();
  empty.num_layers = 0;
  const auto cfg = empty.as_config();
  EXPECT_EQ(error_text(calculate_cache_config(megabytes(512), std::nullopt, DType::F16,
                                              KvElementChoice::Auto, *cfg, Device::cpu(),
                                              cpu_layers(1), true)),
            "PagedAttention needs a model with layers and key/value elements per token");
}

TEST(CalculateCacheConfig, LogsUnlessSilent) {
  const auto cfg = qwen_like().as_config();
  {
    corrin_test::LogCapture log("corrin_core::paged_attention");
    auto c = unwrap(calculate_cache_config(megabytes(512), std::nullopt, DType::F16,
                                           KvElementChoice::Auto, *cfg, Device::cpu(),
                                           cpu_layers(28), false));
    EXPECT_EQ(c.num_gpu_blocks, 585u);
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.has("info Allocating 512 MB for PagedAttention KV cache per GPU"));
    EXPECT_TRUE(log.has("info PagedAttention KV cache type is F16"));
    EXPECT_TRUE(log.has("info Using PagedAttention with block size 32 and 585 GPU blocks: "
                        "available context length is 18720 tokens"));
  }
  corrin_test::LogCapture log("corrin_core::paged_attention");
  auto c = unwrap(calculate_cache_config(megabytes(512), std::nullopt, DType::F16,
                                         KvElementChoice::Auto, *cfg, Device::cpu(),
                                         cpu_layers(28), true));
  EXPECT_EQ(c.num_gpu_blocks, 585u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(CalculateCacheConfig, MetalCapLimitsTheBudget) {
  const auto cfg = qwen_like().as_config();
  corrin_test::LogCapture log("corrin_core::paged_attention");
  // 4096 tokens x 512 elements x 28 layers x 2 bytes = 112 MiB.
  auto c = unwrap(calculate_cache_config(megabytes(512), std::nullopt, DType::F16,
                                         KvElementChoice::Auto, *cfg, Device::metal(),
                                         cpu_layers(28), false, std::nullopt, 4096));
  EXPECT_EQ(c.num_gpu_blocks, 128u);
  EXPECT_TRUE(log.has("info Metal: capping KV cache from 512 MB to 112 MB (4096 tokens)."));
}

TEST(CacheEngine, StandardLayoutShapes) {
  ModelConfigMetadata m;
  m.num_layers = 2;
  m.num_kv_heads = 4;
  m.num_attn_heads = 8;
  m.k_head_dim = 64;
  m.v_head_dim = 64;
  const auto cfg = m.as_config();
  const CacheConfig cc{{0}, 16, 10, KvElementChoice::Auto};
  auto engine = unwrap(CacheEngine::create(*cfg, cc, DType::F32, Device::cpu(), cpu_layers(2)));
  auto guard = engine.get_kv_cache();
  ASSERT_EQ(guard->size(), 2u);
  for (const auto& [k, v] : *guard) {
    EXPECT_EQ(k.dims(), (std::vector<std::size_t>{10, 4, 16, 16, 4}));
    EXPECT_EQ(v.dims(), (std::vector<std::size_t>{10, 4, 64, 16}));
    EXPECT_EQ(k.dtype(), DType::F32);
  }
}

TEST(CacheEngine, Fp8UsesSixteenKeyElementsPerVector) {
  ModelConfigMetadata m;
  m.num_layers = 1;
  m.num_kv_heads = 2;
  m.k_head_dim = 64;
  m.v_head_dim = 32;
  const auto cfg = m.as_config();
  const CacheConfig cc{{0}, 8, 3, KvElementChoice::F8E4M3};
  auto engine = unwrap(CacheEngine::create(*cfg, cc, DType::F16, Device::cpu(), cpu_layers(1)));
  auto guard = engine.get_kv_cache();
  ASSERT_EQ(guard->size(), 1u);
  EXPECT_EQ((*guard)[0].first.dims(), (std::vector<std::size_t>{3, 2, 4, 8, 16}));
  EXPECT_EQ((*guard)[0].second.dims(), (std::vector<std::size_t>{3, 2, 32, 8}));
  EXPECT_EQ((*guard)[0].first.dtype(), DType::F8E4M3);
}

TEST(CacheEngine, LatentAndHeadMajorLayouts) {
  ModelConfigMetadata m;
  m.num_layers = 3;
  m.num_kv_heads = 2;
  m.k_head_dim = 64;
  m.v_head_dim = 64;
  m.kv_cache_layout = KvLayout::latent(512, 64);
  const CacheConfig cc{{0}, 16, 5, KvElementChoice::Auto};
  auto latent = unwrap(CacheEngine::create(*m.as_config(), cc, DType::BF16, Device::cpu(), cpu_layers(3)));
  auto g = latent.get_kv_cache();
  EXPECT_EQ((*g)[2].first.dims(), (std::vector<std::size_t>{5, 16, 512}));
  EXPECT_EQ((*g)[2].second.dims(), (std::vector<std::size_t>{5, 16, 64}));

  // Head-major off CUDA is the standard layout.
  m.kv_cache_layout = KvLayout::head_major();
  auto hm = unwrap(CacheEngine::create(*m.as_config(), cc, DType::BF16, Device::cpu(), cpu_layers(3)));
  EXPECT_EQ((*hm.get_kv_cache())[0].first.dims(), (std::vector<std::size_t>{5, 2, 8, 16, 8}));
}

TEST(CacheEngine, LayersStopAtTheShorterList) {
  ModelConfigMetadata m;
  m.num_layers = 4;
  m.num_kv_heads = 1;
  m.k_head_dim = 8;
  m.v_head_dim = 8;
  const CacheConfig cc{{0}, 8, 2, KvElementChoice::Auto};
  auto e = unwrap(CacheEngine::create(*m.as_config(), cc, DType::F32, Device::cpu(), cpu_layers(2)));
  EXPECT_EQ(e.get_kv_cache()->size(), 2u);
  m.num_layers = 1;
  auto f = unwrap(CacheEngine::create(*m.as_config(), cc, DType::F32, Device::cpu(), cpu_layers(2)));
  EXPECT_EQ(f.get_kv_cache()->size(), 1u);
}

TEST(CacheEngine, AllocationFailureIsReturned) {
  ModelConfigMetadata m;
  m.num_layers = 2;
  m.num_kv_heads = 1;
  m.k_head_dim = 8;
  m.v_head_dim = 8;
  const CacheConfig cc{{0}, 8, 2, KvElementChoice::Auto};
  std::vector<std::optional<Device>> layers{std::nullopt, Device::cuda()};
  auto e = CacheEngine::create(*m.as_config(), cc, DType::F32, Device::cpu(), layers);
  EXPECT_FALSE(e.has_value());
}

}  // namespace
}  // namespace corrin_core
