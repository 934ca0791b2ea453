#include "paged_attention/config.h"

#include <gtest/gtest.h>

#include "tessra_core/result.h"

namespace corrin_core {
namespace {

ModelConfigMetadata model(std::size_t layers, KvLayout layout, std::size_t kv_heads = 8,
                          std::size_t k_dim = 128, std::size_t v_dim = 96) {
  ModelConfigMetadata m;
  m.max_seq_len = 4096;
  m.num_layers = layers;
  m.hidden_size = 1024;
  m.num_kv_heads = kv_heads;
  m.num_attn_heads = 16;
  m.k_head_dim = k_dim;
  m.v_head_dim = v_dim;
  m.kv_cache_layout = layout;
  return m;
}

TEST(ModelConfigMetadata, LayerlessStandardModelIsHeadMajor) {
  auto c = model(0, KvLayout::standard()).as_config();
  EXPECT_EQ(c->kv_cache_layout(), KvLayout::head_major());
  EXPECT_EQ(c->attention_backend_kind(), AttentionKernelKind::HeadMajor);
  EXPECT_TRUE(c->kv_cache_topology().owners.empty());
  EXPECT_EQ(c->kv_cache_group_ids(), std::vector<uint32_t>{0});
}

TEST(ModelConfigMetadata, WholeModelLayoutAndKernelPerRequestedLayout) {
  struct Case {
    std::size_t layers;
    KvLayout requested;
    KvLayout layout;
    AttentionKernelKind kernel;
  };
  const Case cases[] = {
      {0, KvLayout::standard_fixed(), KvLayout::standard(), AttentionKernelKind::Paged},
      {0, KvLayout::head_major(), KvLayout::head_major(), AttentionKernelKind::HeadMajor},
      {4, KvLayout::standard(), KvLayout::standard(), AttentionKernelKind::Paged},
      {4, KvLayout::head_major(), KvLayout::standard(), AttentionKernelKind::Paged},
      {4, KvLayout::standard_fixed(), KvLayout::standard(), AttentionKernelKind::Paged},
      {0, KvLayout::latent(512, 64), KvLayout::latent(512, 64), AttentionKernelKind::Paged},
  };
  for (const Case& c : cases) {
    auto cfg = model(c.layers, c.requested).as_config();
    SCOPED_TRACE(static_cast<int>(c.requested.kind));
    SCOPED_TRACE(c.layers);
    EXPECT_EQ(cfg->kv_cache_layout(), c.layout);
    EXPECT_EQ(cfg->attention_backend_kind(), c.kernel);
    EXPECT_EQ(cfg->attention_backend_kind_for_layer(1), AttentionKernelKind::Paged);
  }
}

TEST(ModelConfigMetadata, LatentLayoutReachesEveryLayerAndSizesTokens) {
  auto c = model(3, KvLayout::latent(512, 64), 40, 192, 128).as_config();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(c->kv_cache_layout_for_layer(i), KvLayout::latent(512, 64));
  EXPECT_EQ(c->kv_cache_elements_per_token(), 576u);
}

TEST(ModelConfigMetadata, NonLatentLayersAreStandard) {
  for (KvLayout l : {KvLayout::standard(), KvLayout::standard_fixed(), KvLayout::head_major()})
    EXPECT_EQ(model(2, l).as_config()->kv_cache_layout_for_layer(0), KvLayout::standard());
}

TEST(ModelConfigMetadata, ElementsPerTokenUseTheLargerHeadDimension) {
  EXPECT_EQ(model(2, KvLayout::standard(), 8, 128, 96).as_config()->kv_cache_elements_per_token(),
            2048u);
  EXPECT_EQ(model(2, KvLayout::standard(), 2, 64, 128).as_config()->kv_cache_elements_per_token(),
            512u);
}

TEST(ModelConfigMetadata, LayerSpecAndDefaultsFollowTheRecord) {
  auto c = model(28, KvLayout::standard(), 4, 64, 32).as_config();
  const LayerAttentionShape want{16, 4, 64, 32};
  for (std::size_t i : {0u, 13u, 27u}) EXPECT_EQ(c->attention_layer_spec(i), want);
  EXPECT_FALSE(c->has_kv_cache_sharing());
  EXPECT_TRUE(c->uses_own_kv_cache_for_layer(5));
  const auto owners = c->kv_cache_topology().owners;
  ASSERT_EQ(owners.size(), 28u);
  for (std::size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i], i);
  EXPECT_EQ(c->kv_cache_group_ids(), std::vector<uint32_t>{0});
}

TEST(KvCacheTopology, GroupIds) {
  struct Case {
    std::vector<std::size_t> owners;
    std::vector<uint32_t> ids;
  };
  std::vector<std::size_t> identity(28);
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = i;
  const Case cases[] = {
      {{}, {0}},
      {identity, {0}},
      {{0, 1, 2, 0, 1, 2}, {0, 1, 2}},
      {{3, 3, 0}, {0, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(KvCacheTopology{c.owners}.group_ids(), c.ids);
}

TEST(KvCacheTopology, OwnerBeyondU32StopsTheProcess) {
  KvCacheTopology t{{std::size_t{1} << 40}};
  EXPECT_THROW((void)t.group_ids(), tessra_core::Panic);
}

// A description of its own that overrides only the required operations and
// one per-layer answer: the defaults must route through the overrides.
class TwoLayerConfig final : public ModelConfigLike {
 public:
  std::size_t max_seq_len() const override { return 128; }
  std::size_t num_layers() const override { return 2; }
  std::size_t hidden_size() const override { return 64; }
  std::size_t num_kv_heads() const override { return 2; }
  std::size_t num_attn_heads() const override { return 4; }
  std::size_t k_head_dim() const override { return 16; }
  std::size_t v_head_dim() const override { return 8; }
  std::size_t num_kv_heads_for_layer(std::size_t layer) const override { return layer == 1 ? 1 : 2; }
};

TEST(ModelConfigLike, DefaultsBuildOnTheOverrides) {
  TwoLayerConfig c;
  EXPECT_EQ(c.attention_layer_spec(1), (LayerAttentionShape{4, 1, 16, 8}));
  EXPECT_EQ(c.attention_layer_spec(0), (LayerAttentionShape{4, 2, 16, 8}));
  EXPECT_EQ(c.kv_cache_layout(), KvLayout::standard());
  EXPECT_EQ(c.attention_backend_kind(), AttentionKernelKind::Paged);
  EXPECT_EQ(c.kv_cache_elements_per_token(), 2u * 2u * 16u);
  EXPECT_EQ(c.kv_cache_topology().owners, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace corrin_core
