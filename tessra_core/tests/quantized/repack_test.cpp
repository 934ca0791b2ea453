#include "quantized/repack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/quantized/qmatmul.h"
#include "tessra_core/quantized/qtensor.h"
#include "tessra_core/quantized/quantized.h"
#include "tessra_core/result.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

Vec<float> random_values(std::size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  Vec<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

Tensor f32_tensor(Vec<float> values, const Shape& shape) {
  return ok(Tensor::from_vec(std::move(values), shape, Device::cpu()));
}

std::shared_ptr<const QTensor> weight(GgmlDType dtype, std::size_t n, std::size_t k,
                                      uint32_t seed) {
  const Tensor w = f32_tensor(random_values(n * k, seed), Shape{n, k});
  return std::make_shared<const QTensor>(ok(QTensor::quantize(w, dtype)));
}

// A weight made of the given records, n rows of k values.
template <class Block>
QTensor weight_of(const std::vector<Block>& blocks, GgmlDType dtype, std::size_t n,
                  std::size_t k) {
  const auto* p = reinterpret_cast<const uint8_t*>(blocks.data());
  QStorage s = ok(QStorage::from_data(std::span<const uint8_t>(p, blocks.size() * sizeof(Block)),
                                      Device::cpu(), dtype));
  return ok(QTensor::new_(std::move(s), Shape{n, k}));
}

template <class T>
std::span<const T> records(const QuantizedType& s) {
  return std::span<const T>(reinterpret_cast<const T*>(s.as_ptr()), s.len());
}

std::vector<float> values_of(const Tensor& t) {
  return ok(ok(ok(t.flatten_all()).to_dtype(DType::F32)).to_vec1<float>());
}

bool has_avx2_fma() {
  const CpuFeatures& f = cpu_features_cell();
  return f.avx2 && f.fma;
}

bool has_avx512_vnni() {
  const CpuFeatures& f = cpu_features_cell();
  return f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni && f.fma;
}

// The vector unit families this processor can run.
std::vector<UnitKernel> simd_kernels() {
  std::vector<UnitKernel> out;
  if (has_avx2_fma()) out.push_back(UnitKernel::Avx2);
  if (has_avx512_vnni()) out.push_back(UnitKernel::Avx512Vnni);
  return out;
}

const char* kernel_name(UnitKernel k) {
  switch (k) {
    case UnitKernel::Portable: return "portable";
    case UnitKernel::Avx2: return "avx2";
    case UnitKernel::Avx512Vnni: return "avx512vnni";
  }
  return "?";
}

// A Q4K tile's widened scale and minimum of sub-block j, lane i.
float q4k_scale(const TileQ4K& t, std::size_t j, std::size_t i) {
  return t.d[i].to_f32() * static_cast<float>(t.sc[j][i]);
}
float q4k_min(const TileQ4K& t, std::size_t j, std::size_t i) {
  return t.dmin[i].to_f32() * static_cast<float>(t.mn[j][i]);
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// ---------------------------------------------------------------------------
// Kernel level and AMX

TEST(RepackLevel, OverrideCountsOnlyForExactlyOne) {
  EXPECT_TRUE(env_override_set("1"));
  for (const char* v : {"", "0", "true", "yes", "1 ", " 1", "11", "10"}) {
    EXPECT_FALSE(env_override_set(v)) << "'" << v << "'";
  }
  EXPECT_FALSE(env_override_set(std::nullopt));
}

TEST(RepackLevel, DetectionFollowsTheRules) {
  struct Case {
    const char* what;
    X86LevelInputs in;
    std::optional<X86Level> want;
  };
  const X86LevelInputs avx2{.avx2 = true, .fma = true};
  X86LevelInputs vnni512 = avx2;
  vnni512.avx512f = vnni512.avx512bw = vnni512.avx512vnni = true;
  X86LevelInputs avxvnni = avx2;
  avxvnni.avx_vnni = true;
  X86LevelInputs both = vnni512;
  both.avx_vnni = true;
  auto with = [](X86LevelInputs in, bool fa, bool fv) {
    in.force_avx2 = fa;
    in.force_avxvnni = fv;
    return in;
  };
  X86LevelInputs no_bw = vnni512;
  no_bw.avx512bw = false;
  X86LevelInputs no_fma{.avx2 = true};
  X86LevelInputs vnni_no_fma = no_fma;
  vnni_no_fma.avx_vnni = true;
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"avx2 without fma", no_fma, std::nullopt},
      {"avx2 + fma", avx2, X86Level::Avx2},
      {"avx-vnni", avxvnni, X86Level::AvxVnni},
      {"avx-vnni without fma still takes its level", vnni_no_fma, X86Level::AvxVnni},
      {"avx-512 vnni", vnni512, X86Level::Avx512Vnni},
      {"avx-512 vnni wins over avx-vnni", both, X86Level::Avx512Vnni},
      {"avx-512 vnni without bw", no_bw, X86Level::Avx2},
      {"force avx2 on avx-512 vnni", with(both, true, false), X86Level::Avx2},
      {"both overrides", with(both, true, true), X86Level::Avx2},
      {"force avx-vnni skips avx-512", with(both, false, true), X86Level::AvxVnni},
      {"force avx-vnni without avx-vnni", with(vnni512, false, true), X86Level::Avx2},
      {"force avx2 without fma", with(no_fma, true, false), std::nullopt},
      {"force avx-vnni without avx2", with(X86LevelInputs{.avx_vnni = true}, false, true),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(select_x86_level(c.in), c.want) << c.what;
}

TEST(RepackLevel, ProcessLevelMatchesThisProcessor) {
  EXPECT_EQ(level(), select_x86_level(current_x86_level_inputs()));
  EXPECT_EQ(level(), level());
  if (has_avx2_fma()) {
    EXPECT_TRUE(level().has_value());
  }
}

std::atomic<int> permission_requests{0};
bool grant() {
  ++permission_requests;
  return true;
}
bool refuse() {
  ++permission_requests;
  return false;
}

TEST(RepackLevel, AmxNeedsTheTopLevelBothCpuBitsAndThePermission) {
  constexpr uint32_t kBoth = (1u << 24) | (1u << 25);
  permission_requests = 0;
  for (auto lvl : {std::optional<X86Level>(), std::optional(X86Level::Avx2),
                   std::optional(X86Level::AvxVnni)}) {
    EXPECT_FALSE(amx_available_for(lvl, kBoth, &grant));
  }
  EXPECT_FALSE(amx_available_for(X86Level::Avx512Vnni, 1u << 24, &grant));
  EXPECT_FALSE(amx_available_for(X86Level::Avx512Vnni, 1u << 25, &grant));
  EXPECT_EQ(permission_requests.load(), 0);  // no system call below the checks
  EXPECT_TRUE(amx_available_for(X86Level::Avx512Vnni, kBoth, &grant));
  EXPECT_FALSE(amx_available_for(X86Level::Avx512Vnni, kBoth, &refuse));
  EXPECT_EQ(permission_requests.load(), 2);

  if (level() != X86Level::Avx512Vnni) {
    EXPECT_FALSE(amx_available());
  }
  EXPECT_EQ(amx_available(), amx_available());
}

// ---------------------------------------------------------------------------
// Packing

TEST(RepackPack, TilesAreColumnGroupMajorAndSkipTheLastPartialGroup) {
  struct Case {
    std::size_t n, k, tiles;
  };
  for (const Case c : {Case{32, 512, 4}, Case{40, 512, 4}, Case{8, 512, 0}, Case{16, 0, 0},
                       Case{48, 256, 3}}) {
    const auto w = weight(GgmlDType::Q4K, c.n, c.k == 0 ? 256 : c.k, 1);
    const PackedX86 p = pack(GgmlDType::Q4K, w->storage().cpu(), c.n, c.k);
    EXPECT_EQ(p.size(), c.tiles) << c.n << "x" << c.k;
    EXPECT_EQ(p.dtype(), GgmlDType::Q4K);
  }
  // Tile g * bpr + b holds block b of rows 16g .. 16g + 15: compare its
  // decoded values with the dequantized weight.
  const std::size_t n = 32, k = 512;
  const auto w = weight(GgmlDType::Q4K, n, k, 2);
  const std::vector<float> dense = values_of(ok(w->dequantize(Device::cpu())));
  const PackedX86 p = pack(GgmlDType::Q4K, w->storage().cpu(), n, k);
  const auto& tiles = std::get<PackedX86::Q4K>(p.v).tiles;
  for (std::size_t g = 0; g < 2; ++g) {
    for (std::size_t b = 0; b < 2; ++b) {
      const TileQ4K& t = tiles[g * 2 + b];
      for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t pos = 0; pos < 256; ++pos) {
          const std::size_t grp = pos / 16, h = (pos % 16) / 8, t4 = pos % 4;
          const bool high = (pos % 8) >= 4;
          const uint32_t byte = (t.qs[grp][h][i] >> (8 * t4)) & 0xFF;
          const uint32_t v = high ? byte >> 4 : byte & 15;
          const std::size_t j = pos / 32;
          const float got = static_cast<float>(v) * q4k_scale(t, j, i) - q4k_min(t, j, i);
          ASSERT_EQ(bits(got), bits(dense[(16 * g + i) * k + 256 * b + pos]))
              << g << " " << b << " " << i << " " << pos;
        }
      }
    }
  }
}

TEST(RepackPack, Q6KKeepsTheUnsignedLevelsAndScalesPerGroup) {
  const std::size_t n = 16, k = 512;
  const auto w = weight(GgmlDType::Q6K, n, k, 3);
  const std::vector<float> dense = values_of(ok(w->dequantize(Device::cpu())));
  const PackedX86 p = pack(GgmlDType::Q6K, w->storage().cpu(), n, k);
  const auto& tiles = std::get<PackedX86::Q6K>(p.v).tiles;
  ASSERT_EQ(tiles.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    for (std::size_t i = 0; i < 16; ++i) {
      for (std::size_t pos = 0; pos < 256; ++pos) {
        const std::size_t j = pos / 16, q = (pos % 16) / 4, t4 = pos % 4;
        const int level = static_cast<int>((tiles[b].qs[j][q][i] >> (8 * t4)) & 0xFF);
        ASSERT_LE(level, 63);
        const float scale = tiles[b].d[i].to_f32() * static_cast<float>(tiles[b].scales[j][i]);
        const float got = scale * static_cast<float>(level - 32);
        ASSERT_EQ(bits(got), bits(dense[i * k + 256 * b + pos])) << b << " " << i << " " << pos;
      }
    }
  }
  // Level 0 (value -32) is byte 0, level 63 is byte 63.
  BlockQ6K blk{};
  blk.d = f16::from_f32(1.0f);
  blk.ql[0] = 0x00;  // value 0: low nibble 0, high bits 0 -> level 0
  blk.ql[1] = 0x0F;  // value 1: low nibble 15 ...
  blk.qh[1] = 0x03;  // ... high bits 3 -> level 63
  TileQ6K t{};
  pack_lane(blk, 5, t);
  EXPECT_EQ(t.qs[0][0][5] & 0xFFFF, 63u << 8);
}

TEST(RepackPack, Q8_0BytesCarryTheBias) {
  BlockQ8_0 b{};
  b.d = f16::from_bits(0x3C01);
  b.qs[0] = -128;
  b.qs[1] = 127;
  b.qs[2] = 0;
  b.qs[3] = -1;
  b.qs[31] = 5;
  TileQ8_0 t{};
  pack_lane(b, 7, t);
  EXPECT_EQ(t.d[7].bits, 0x3C01);
  EXPECT_EQ(t.qs[0][7], 0x7F80FF00u);  // bytes 0x00, 0xFF, 0x80, 0x7F
  EXPECT_EQ(t.qs[7][7] >> 24, 0x85u);
  EXPECT_EQ(t.qs[0][6], 0u);  // other lanes untouched
}

TEST(RepackPack, Q4KSubnormalScaleIsKeptExactly) {
  BlockQ4K b{};
  b.d = f16::from_bits(0x0001);     // 2^-24
  b.dmin = f16::from_bits(0x0003);  // 3 * 2^-24
  b.scales[0] = 5;                  // sc(0) = 5
  b.scales[4] = 7;                  // mn(0) = 7
  TileQ4K t{};
  pack_lane(b, 0, t);
  EXPECT_EQ(t.d[0].bits, 0x0001);
  EXPECT_EQ(t.dmin[0].bits, 0x0003);
  EXPECT_EQ(q4k_scale(t, 0, 0), std::ldexp(5.0f, -24));
  EXPECT_EQ(q4k_min(t, 0, 0), std::ldexp(21.0f, -24));
  TileQ4KAmx a{};
  pack_lane(b, 0, a);
  EXPECT_EQ(a.scales[0][0], q4k_scale(t, 0, 0));
  EXPECT_EQ(a.mins[0][0], q4k_min(t, 0, 0));
}

TEST(RepackPack, Q4KHighScaleBitsAndAmxLayout) {
  BlockQ4K b{};
  b.d = f16::from_f32(1.0f);
  b.dmin = f16::from_f32(1.0f);
  // Sub-block 4: sc = (scales[8] & 15) | ((scales[0] >> 6) << 4),
  //              mn = (scales[8] >> 4) | ((scales[4] >> 6) << 4).
  b.scales[0] = 0xC0;
  b.scales[4] = 0x80;
  b.scales[8] = 0x9A;
  for (std::size_t i = 0; i < 128; ++i) b.qs[i] = static_cast<uint8_t>(i * 37);
  TileQ4KAmx a{};
  pack_lane(b, 3, a);
  EXPECT_EQ(a.scales[4][3], float(0xA | (3 << 4)));
  EXPECT_EQ(a.mins[4][3], float(0x9 | (2 << 4)));
  // Word w holds v[4w .. 4w + 3], one value per byte.
  for (std::size_t w = 0; w < 64; ++w) {
    for (std::size_t t = 0; t < 4; ++t) {
      const std::size_t pos = 4 * w + t;
      const std::size_t c = pos / 64, l = pos % 32;
      const uint8_t byte = b.qs[32 * c + l];
      const uint32_t v = (pos % 64) < 32 ? byte & 15 : byte >> 4;
      ASSERT_EQ((a.qs[w][3] >> (8 * t)) & 0xFF, v) << pos;
    }
  }
  const auto w = weight(GgmlDType::Q4K, 48, 512, 4);
  EXPECT_EQ(pack_q4k_amx(w->storage().cpu(), 48, 512).size(), 6u);
}

TEST(RepackPack, ShortStorageAndOtherTypesStop) {
  const auto w = weight(GgmlDType::Q4K, 16, 256, 5);
  EXPECT_THROW((void)pack(GgmlDType::Q4K, w->storage().cpu(), 32, 256), Panic);
  try {
    (void)pack(GgmlDType::Q5K, w->storage().cpu(), 16, 256);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "internal error: entered unreachable code: select() gates dtypes");
  }
}

// ---------------------------------------------------------------------------
// Units: the AVX2 kernels give the portable unit's bits

struct UnitCase {
  GgmlDType dtype;
  std::size_t m, k, n;
};

std::vector<float> run_road(UnitKernel kernel, const QTensor& w, std::span<const float> x,
                            std::size_t m) {
  const auto [n, k] = ok(w.shape().dims2());
  std::vector<float> dst(m * n, NAN);
  PackedCache cache;
  const bool took = try_matmul_f32_with(X86Level::Avx2, kernel, w.storage().cpu(), cache,
                                        {m, k, n}, x, dst);
  EXPECT_TRUE(took);
  return dst;
}

TEST(RepackUnit, VectorUnitsEqualPortableBitForBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  const UnitCase cases[] = {
      {GgmlDType::Q4K, 1, 256, 16},  {GgmlDType::Q4K, 2, 768, 48}, {GgmlDType::Q4K, 3, 512, 32},
      {GgmlDType::Q4K, 6, 256, 16},  {GgmlDType::Q4K, 9, 1024, 64}, {GgmlDType::Q6K, 1, 256, 16},
      {GgmlDType::Q6K, 5, 768, 48},  {GgmlDType::Q6K, 4, 512, 32},  {GgmlDType::Q6K, 11, 256, 16},
      // Decoding: one row over several super-blocks and column groups.
      {GgmlDType::Q4K, 1, 1536, 64}, {GgmlDType::Q6K, 1, 1024, 48},
  };
  uint32_t seed = 20;
  for (const UnitCase& c : cases) {
    const auto w = weight(c.dtype, c.n, c.k, ++seed);
    // Activation rows of very different magnitudes.
    Vec<float> x = random_values(c.m * c.k, ++seed);
    for (std::size_t r = 0; r < c.m; ++r) {
      for (std::size_t i = 0; i < c.k; ++i) x[r * c.k + i] *= std::ldexp(1.0f, int(r % 5) * 6 - 12);
    }
    const auto want = run_road(UnitKernel::Portable, *w, x, c.m);
    for (UnitKernel kernel : simd_kernels()) {
      const auto got = run_road(kernel, *w, x, c.m);
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(bits(got[i]), bits(want[i]))
            << kernel_name(kernel) << " " << to_string(c.dtype) << " m=" << c.m << " k=" << c.k
            << " n=" << c.n << " at " << i;
      }
    }
  }
}

// The integer sums at their limits: weight levels at their maximum against
// activations of -128 and 127 (16-bit pair sums close to overflow).
TEST(RepackUnit, ExtremeLevelsDoNotSaturate) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  const std::size_t n = 16, k = 256;
  std::vector<BlockQ8K> lhs(4);
  for (std::size_t r = 0; r < 4; ++r) {
    lhs[r].d = 0.5f + float(r);
    for (std::size_t i = 0; i < 256; ++i) {
      lhs[r].qs[i] = static_cast<int8_t>(r % 2 == 0 ? -128 : (i % 3 == 0 ? 127 : -128));
    }
    for (std::size_t j = 0; j < 16; ++j) {
      int s = 0;
      for (std::size_t i = 0; i < 16; ++i) s += lhs[r].qs[16 * j + i];
      lhs[r].bsums[j] = static_cast<int16_t>(s);
    }
  }
  std::vector<BlockQ4K> q4(n);
  std::vector<BlockQ6K> q6(n);
  for (std::size_t i = 0; i < n; ++i) {
    q4[i].d = f16::from_f32(0.25f * float(i + 1));
    q4[i].dmin = f16::from_f32(0.125f);
    std::memset(q4[i].scales, 0xFF, sizeof q4[i].scales);
    std::memset(q4[i].qs, 0xFF, sizeof q4[i].qs);
    q6[i].d = f16::from_f32(0.5f);
    std::memset(q6[i].ql, 0xFF, sizeof q6[i].ql);
    std::memset(q6[i].qh, 0xFF, sizeof q6[i].qh);
    for (auto& s : q6[i].scales) s = static_cast<int8_t>(-100 + int(i));
  }
  const QTensor w4 = weight_of(q4, GgmlDType::Q4K, n, k);
  const QTensor w6 = weight_of(q6, GgmlDType::Q6K, n, k);
  for (const QTensor* w : {&w4, &w6}) {
    const PackedX86 p = pack(w->dtype(), w->storage().cpu(), n, k);
    std::vector<float> a(4 * n), b(4 * n);
    matmul_unit(UnitKernel::Portable, p, lhs, 1, 0, 0, 4, a, n);
    for (UnitKernel kernel : simd_kernels()) {
      matmul_unit(kernel, p, lhs, 1, 0, 0, 4, b, n);
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(bits(a[i]), bits(b[i]))
            << kernel_name(kernel) << " " << to_string(w->dtype()) << " " << i;
      }
    }
    // Row 0 against the exact product: every weight value is the same per
    // lane, activations all -128.
    for (std::size_t c = 0; c < n; ++c) {
      double want;
      if (w->dtype() == GgmlDType::Q4K) {
        const double d = f16::from_f32(0.25f * float(c + 1)).to_f32();
        want = 256.0 * (d * 63.0 * 15.0 - 0.125 * 63.0) * (-128.0) * 0.5;
      } else {
        want = 256.0 * 0.5 * (-100.0 + double(c)) * 31.0 * (-128.0) * 0.5;
      }
      EXPECT_NEAR(a[c], want, std::fabs(want) * 1e-5) << to_string(w->dtype()) << " " << c;
    }
  }
}

TEST(RepackUnit, ZeroScalesAndZeroLevelsContributeNothing) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  const std::size_t n = 16, k = 256;
  std::vector<BlockQ4K> q4(n);  // d = dmin = 0, random levels
  std::vector<BlockQ6K> q6(n);  // every level 32 (value 0), random scales
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& q : q4[i].qs) q = static_cast<uint8_t>(rng());
    for (auto& s : q4[i].scales) s = static_cast<uint8_t>(rng());
    q6[i].d = f16::from_f32(1.5f);
    std::memset(q6[i].ql, 0x00, sizeof q6[i].ql);
    std::memset(q6[i].qh, 0xAA, sizeof q6[i].qh);  // high bits 2 everywhere: level 32
    for (auto& s : q6[i].scales) s = static_cast<int8_t>(rng());
  }
  const Vec<float> x = random_values(3 * k, 8, 100.0f);
  std::vector<UnitKernel> kernels = simd_kernels();
  kernels.push_back(UnitKernel::Portable);
  for (UnitKernel kernel : kernels) {
    for (const auto& y : {run_road(kernel, weight_of(q4, GgmlDType::Q4K, n, k), x, 3),
                          run_road(kernel, weight_of(q6, GgmlDType::Q6K, n, k), x, 3)}) {
      for (float v : y) EXPECT_EQ(bits(v), 0u);
    }
  }
}

// Q8_0 tiles (for the VNNI levels): the +128 bias is removed exactly.
TEST(RepackUnit, PortableQ8_0RemovesTheBiasExactly) {
  const std::size_t n = 16, k = 256;
  std::vector<BlockQ8_0> w(n * (k / 32));
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i].d = f16::from_f32(1.0f);
    for (auto& q : w[i].qs) q = -128;
  }
  std::vector<BlockQ8K> lhs(1);
  lhs[0].d = 1.0f;
  for (auto& q : lhs[0].qs) q = 127;
  for (auto& s : lhs[0].bsums) s = 16 * 127;
  const QTensor wt = weight_of(w, GgmlDType::Q8_0, n, k);
  const PackedX86 p = pack(GgmlDType::Q8_0, wt.storage().cpu(), n, k);
  ASSERT_EQ(p.size(), 8u);
  std::vector<float> y(n);
  matmul_unit(UnitKernel::Portable, p, lhs, 1, 0, 0, 1, y, n);
  for (float v : y) EXPECT_EQ(v, -128.0f * 127.0f * 256.0f);
}

TEST(RepackUnit, IndexChecksStopBeforeTouchingMemory) {
  const auto w = weight(GgmlDType::Q4K, 16, 256, 9);
  const PackedX86 p = pack(GgmlDType::Q4K, w->storage().cpu(), 16, 256);
  std::vector<BlockQ8K> lhs(2);
  std::vector<float> dst(32);
  EXPECT_THROW(matmul_unit(UnitKernel::Portable, p, lhs, 1, 0, 0, 5, dst, 16), Panic);
  EXPECT_THROW(matmul_unit(UnitKernel::Portable, p, lhs, 1, 0, 1, 2, dst, 16), Panic);
  EXPECT_THROW(matmul_unit(UnitKernel::Portable, p, lhs, 1, 1, 0, 1, dst, 32), Panic);
  EXPECT_THROW(matmul_unit(UnitKernel::Portable, p, lhs, 1, 0, 0, 2, dst, 17), Panic);
  EXPECT_THROW(matmul_unit_256(p, lhs, 1, 0, 0, 1, dst, 16, true), Panic);
  EXPECT_NO_THROW(matmul_unit(UnitKernel::Portable, p, lhs, 1, 0, 0, 0, dst, 16));
}

// ---------------------------------------------------------------------------
// The road against the blocked driver and the gate

// x times the dequantized weight in double, and the sum of |w||x| per output.
void dense_reference(const QTensor& w, std::span<const float> x, std::size_t m,
                     std::vector<double>& y, std::vector<double>& scale) {
  const auto [n, k] = ok(w.shape().dims2());
  const std::vector<float> wd = values_of(ok(w.dequantize(Device::cpu())));
  y.assign(m * n, 0);
  scale.assign(m * n, 0);
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      for (std::size_t i = 0; i < k; ++i) {
        const double p = double(wd[c * k + i]) * x[r * k + i];
        y[r * n + c] += p;
        scale[r * n + c] += std::fabs(p);
      }
    }
  }
}

TEST(RepackRoad, AgreesWithTheBlockedDriverAndTheDenseProduct) {
  if (!level()) GTEST_SKIP() << "no kernel level";
  for (GgmlDType t : {GgmlDType::Q4K, GgmlDType::Q6K}) {
    for (std::size_t m : {1u, 4u, 6u}) {
      const std::size_t n = 48, k = 768;
      const auto w = weight(t, n, k, 30 + m);
      const Vec<float> x = random_values(m * k, 40 + m);
      std::vector<float> road(m * n, NAN), blocked(m * n, NAN);
      ASSERT_TRUE(try_matmul_f32(w->storage().cpu(), w->packed_cache(), {m, k, n}, x, road));
      ASSERT_TRUE(w->storage().cpu().matmul_t({m, k, n}, x, blocked));
      std::vector<double> ref, scale;
      dense_reference(*w, x, m, ref, scale);
      for (std::size_t i = 0; i < m * n; ++i) {
        // Both quantize the activations to the same Q8K blocks; they differ
        // only in the order of the float sums.
        EXPECT_NEAR(road[i], blocked[i], 1e-5 * scale[i] + 1e-6) << to_string(t) << " " << i;
        // And both are the dense product within the activation quantization.
        EXPECT_NEAR(road[i], ref[i], 1e-2 * scale[i]) << to_string(t) << " " << i;
      }
    }
  }
}

TEST(RepackRoad, GateDeclinesExactlyAsSpecified) {
  struct Case {
    const char* what;
    std::optional<X86Level> lvl;
    GgmlDType t;
    std::size_t k, n;
    bool want;
  };
  const Case cases[] = {
      {"q4k", X86Level::Avx2, GgmlDType::Q4K, 512, 32, true},
      {"q6k", X86Level::Avx2, GgmlDType::Q6K, 256, 16, true},
      {"q6k top level", X86Level::Avx512Vnni, GgmlDType::Q6K, 256, 16, true},
      {"no level", std::nullopt, GgmlDType::Q4K, 512, 32, false},
      {"k = 320", X86Level::Avx2, GgmlDType::Q4K, 320, 32, false},
      {"n = 24", X86Level::Avx2, GgmlDType::Q4K, 512, 24, false},
      {"q8_0 at avx2", X86Level::Avx2, GgmlDType::Q8_0, 512, 32, false},
      {"q8_0 without a vnni kernel", X86Level::AvxVnni, GgmlDType::Q8_0, 512, 32, false},
      {"q5k", X86Level::Avx2, GgmlDType::Q5K, 512, 32, false},
      {"q4_0", X86Level::Avx512Vnni, GgmlDType::Q4_0, 512, 32, false},
      {"f32", X86Level::Avx2, GgmlDType::F32, 512, 32, false},
      {"k = 0", X86Level::Avx2, GgmlDType::Q4K, 0, 16, true},
      {"n = 0", X86Level::Avx2, GgmlDType::Q4K, 256, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(select_repacked(c.lvl, c.t, c.k, c.n), c.want) << c.what;
}

// When the road declines, the "qmatmul" operation gives exactly the blocked
// driver's answer and the cache stays empty.
TEST(RepackRoad, DeclinedProductsTakeTheBlockedDriver) {
  struct Case {
    GgmlDType t;
    std::size_t k, n;
  };
  for (const Case c : {Case{GgmlDType::Q4K, 512, 24}, Case{GgmlDType::Q6K, 512, 40},
                       Case{GgmlDType::Q8_0, 512, 32}, Case{GgmlDType::Q5K, 512, 32},
                       Case{GgmlDType::Q4_0, 320, 32}}) {
    const std::size_t m = 3;
    const auto w = weight(c.t, c.n, c.k, 50);
    const Vec<float> x = random_values(m * c.k, 51);
    std::vector<float> dst(m * c.n, 7.0f);
    EXPECT_FALSE(try_matmul_f32(w->storage().cpu(), w->packed_cache(), {m, c.k, c.n}, x, dst));
    for (float v : dst) ASSERT_EQ(v, 7.0f);  // untouched
    std::vector<float> want(m * c.n);
    ASSERT_TRUE(w->storage().cpu().matmul_t({m, c.k, c.n}, x, want));
    const QMatMul layer = ok(QMatMul::from_arc(w));
    EXPECT_EQ(values_of(ok(layer.forward(f32_tensor(x, Shape{m, c.k})))), want) << to_string(c.t);
    EXPECT_EQ(w->packed_cache().packs_made(), 0u);
  }
  // k = 320 for a block type of 256 values cannot be a weight; the gate alone.
  const auto w = weight(GgmlDType::Q4K, 32, 512, 52);
  std::vector<float> dst(32, 7.0f);
  EXPECT_FALSE(try_matmul_f32(w->storage().cpu(), w->packed_cache(), {1, 320, 32},
                              random_values(320, 53), dst));
}

TEST(RepackRoad, EmptyProductsAndShortBuffers) {
  if (!level()) GTEST_SKIP() << "no kernel level";
  const auto w = weight(GgmlDType::Q4K, 32, 512, 60);
  const QuantizedType& s = w->storage().cpu();
  std::vector<float> dst(64, 7.0f);
  EXPECT_TRUE(try_matmul_f32(s, w->packed_cache(), {0, 512, 32}, {}, dst));
  EXPECT_TRUE(try_matmul_f32(s, w->packed_cache(), {2, 512, 0}, random_values(1024, 1), dst));
  for (float v : dst) EXPECT_EQ(v, 7.0f);
  EXPECT_EQ(w->packed_cache().packs_made(), 0u);
  // Shorter than m x k activations or m x n outputs: declined, untouched.
  EXPECT_FALSE(try_matmul_f32(s, w->packed_cache(), {2, 512, 32}, random_values(1000, 2), dst));
  std::vector<float> small(63, 7.0f);
  EXPECT_FALSE(try_matmul_f32(s, w->packed_cache(), {2, 512, 32}, random_values(1024, 2), small));
  for (float v : small) EXPECT_EQ(v, 7.0f);
  // k = 0: no super-blocks, every output 0.
  const auto empty = weight(GgmlDType::Q4K, 16, 256, 61);
  PackedCache cache;
  std::vector<float> out(32, 7.0f);
  EXPECT_TRUE(try_matmul_f32(empty->storage().cpu(), cache, {2, 0, 16}, {}, out));
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------------------
// The cache

TEST(RepackCache, PacksOncePerTensorAndReusesTheCopy) {
  if (!level()) GTEST_SKIP() << "no kernel level";
  const std::size_t n = 32, k = 512;
  const auto w = weight(GgmlDType::Q4K, n, k, 70);
  EXPECT_EQ(w->packed_cache().packed_if_ready(), nullptr);
  const QMatMul layer = ok(QMatMul::from_arc(w));
  const Tensor x = f32_tensor(random_values(5 * k, 71), Shape{5, k});
  const std::vector<float> first = values_of(ok(layer.forward(x)));
  const PackedX86* copy = w->packed_cache().packed_if_ready();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->size(), 4u);
  EXPECT_EQ(values_of(ok(layer.forward(x))), first);
  // bf16 activations take the same road and the same copy.
  (void)ok(layer.forward(ok(x.to_dtype(DType::BF16))));
  EXPECT_EQ(w->packed_cache().packed_if_ready(), copy);
  EXPECT_EQ(w->packed_cache().packs_made(), 1u);
  EXPECT_EQ(w->packed_cache().amx_tiles_if_ready(), nullptr);

  // Later requests return the stored copy whatever their arguments.
  EXPECT_EQ(&w->packed_cache().packed(GgmlDType::Q4K, w->storage().cpu(), 16, 256), copy);
  EXPECT_EQ(w->packed_cache().packs_made(), 1u);
  const Vec<TileQ4KAmx>& amx = w->packed_cache().amx_tiles(w->storage().cpu(), n, k);
  EXPECT_EQ(amx.size(), 4u);
  EXPECT_EQ(&w->packed_cache().amx_tiles(w->storage().cpu(), 1, 1), &amx);
  EXPECT_EQ(w->packed_cache().packs_made(), 2u);
}

TEST(RepackCache, ConcurrentFirstProductsPackOnceAndAgree) {
  if (!level()) GTEST_SKIP() << "no kernel level";
  const std::size_t n = 64, k = 1024, m = 3;
  const auto w = weight(GgmlDType::Q6K, n, k, 80);
  const Vec<float> x = random_values(m * k, 81);
  constexpr int kThreads = 8;
  std::vector<std::vector<float>> out(kThreads, std::vector<float>(m * n));
  std::vector<const PackedX86*> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      EXPECT_TRUE(try_matmul_f32(w->storage().cpu(), w->packed_cache(), {m, k, n}, x, out[i]));
      seen[i] = w->packed_cache().packed_if_ready();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(w->packed_cache().packs_made(), 1u);
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(out[i], out[0]);
  }
}

// ---------------------------------------------------------------------------
// Fused products: several weights against one quantized activation matrix

// Each weight's product through the tile road on its own.
std::vector<float> alone(const QTensor& w, std::span<const float> x, std::size_t m) {
  return run_road(UnitKernel::Portable, w, x, m);
}

TEST(RepackFused, GemvFusedEqualsEachProductAlone) {
  const std::size_t k = 512;
  const auto a = weight(GgmlDType::Q4K, 48, k, 81);
  const auto b = weight(GgmlDType::Q4K, 16, k, 82);
  const auto c = weight(GgmlDType::Q6K, 32, k, 83);
  std::vector<UnitKernel> kernels = simd_kernels();
  kernels.push_back(UnitKernel::Portable);
  for (UnitKernel kernel : kernels) {
    for (std::size_t m : {1, 6}) {
      SCOPED_TRACE("m=" + std::to_string(m));
      const Vec<float> x = random_values(m * k, 84 + uint32_t(m));
      const Vec<BlockQ8K> lhs = quantize_lhs(x, m, k);
      // Weights of one type share a list; an empty weight (n = 0) takes no task.
      const PackedX86 pa = pack(GgmlDType::Q4K, a->storage().cpu(), 48, k);
      const PackedX86 pb = pack(GgmlDType::Q4K, b->storage().cpu(), 16, k);
      const PackedX86 pc = pack(GgmlDType::Q6K, c->storage().cpu(), 32, k);
      const PackedX86 none = pack(GgmlDType::Q4K, b->storage().cpu(), 0, k);
      const std::vector<FusedWeight> ws = {{&pa, 48}, {&none, 0}, {&pb, 16}, {&pc, 32}};
      std::vector<std::vector<float>> outs = {std::vector<float>(m * 48, NAN), {},
                                              std::vector<float>(m * 16, NAN),
                                              std::vector<float>(m * 32, NAN)};
      const std::vector<std::span<float>> spans(outs.begin(), outs.end());
      gemv_fused(kernel, ws, lhs, m, k, spans);
      const QTensor* each[] = {a.get(), nullptr, b.get(), c.get()};
      for (std::size_t i = 0; i < outs.size(); ++i) {
        if (each[i] == nullptr) continue;
        const auto want = alone(*each[i], x, m);
        ASSERT_EQ(outs[i].size(), want.size());
        for (std::size_t j = 0; j < want.size(); ++j) {
          ASSERT_EQ(bits(outs[i][j]), bits(want[j])) << "weight " << i << " at " << j;
        }
      }
    }
  }
}

TEST(RepackFused, GemvFusedRefusesOutputsThatDoNotFit) {
  const std::size_t k = 256;
  const auto w = weight(GgmlDType::Q4K, 16, k, 90);
  const PackedX86 p = pack(GgmlDType::Q4K, w->storage().cpu(), 16, k);
  const Vec<BlockQ8K> lhs = quantize_lhs(random_values(2 * k, 91), 2, k);
  const std::vector<FusedWeight> ws = {{&p, 16}};
  std::vector<float> short_out(31);
  EXPECT_THROW(gemv_fused(UnitKernel::Portable, ws, lhs, 2, k, {}), Panic);
  const std::vector<std::span<float>> spans = {short_out};
  EXPECT_THROW(gemv_fused(UnitKernel::Portable, ws, lhs, 2, k, spans), Panic);
}

Result<std::optional<std::vector<Tensor>>> fused_at(std::optional<X86Level> lvl,
                                                    std::vector<const QTensor*> ws,
                                                    const Tensor& x) {
  return QTensor::gemv_fused_shared_lhs_with(lvl, UnitKernel::Portable, ws, x);
}

TEST(RepackFused, SharedLhsGivesOneOutputPerWeightInXsShape) {
  const std::size_t k = 512;
  const auto q = weight(GgmlDType::Q4K, 32, k, 92);
  const auto kv = weight(GgmlDType::Q4K, 16, k, 93);
  const Vec<float> xv = random_values(2 * 3 * k, 94);
  const Tensor x = f32_tensor(xv, Shape{2, 3, k});
  const auto got = ok(fused_at(X86Level::Avx512Vnni, {q.get(), kv.get(), q.get()}, x));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  const QTensor* each[] = {q.get(), kv.get(), q.get()};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t n = std::get<0>(ok(each[i]->shape().dims2()));
    EXPECT_EQ((*got)[i].dims(), (std::vector<std::size_t>{2, 3, n}));
    const auto want = alone(*each[i], xv, 6);
    const auto have = values_of((*got)[i]);
    ASSERT_EQ(have.size(), want.size());
    for (std::size_t j = 0; j < want.size(); ++j) ASSERT_EQ(bits(have[j]), bits(want[j])) << i;
  }
  // A view starting inside its storage reads from its own start.
  const Tensor tail = ok(f32_tensor(xv, Shape{6, k}).narrow(0, 4, 2));
  const auto from_view = ok(fused_at(X86Level::Avx512Vnni, {q.get()}, tail));
  ASSERT_TRUE(from_view.has_value());
  const auto want_tail = alone(*q, std::span<const float>(xv).subspan(4 * k), 2);
  const auto have_tail = values_of(from_view->front());
  for (std::size_t j = 0; j < want_tail.size(); ++j) {
    ASSERT_EQ(bits(have_tail[j]), bits(want_tail[j]));
  }
  // An empty x gives empty outputs of the right shape.
  const Tensor empty = f32_tensor(Vec<float>(), Shape{0, k});
  const auto none = ok(fused_at(X86Level::Avx512Vnni, {q.get()}, empty));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->front().dims(), (std::vector<std::size_t>{0, 32}));
}

TEST(RepackFused, SharedLhsAddsEachBiasAfterItsProduct) {
  const std::size_t k = 256;
  const auto q = weight(GgmlDType::Q4K, 32, k, 110);
  const auto v = weight(GgmlDType::Q4K, 16, k, 111);
  const Vec<float> xv = random_values(5 * k, 112);
  const Tensor x = f32_tensor(xv, Shape{5, k});
  const Vec<float> bq = random_values(32, 113);
  const Tensor bias_q = f32_tensor(bq, Shape{32});
  // One weight with a bias, one without.
  const QTensor* ws[] = {q.get(), v.get()};
  const Tensor* bs[] = {&bias_q, nullptr};
  const auto got = ok(QTensor::gemv_fused_shared_lhs_with(X86Level::Avx512Vnni,
                                                          UnitKernel::Portable, ws, x, bs));
  ASSERT_TRUE(got.has_value());
  const auto want_q = alone(*q, xv, 5);
  const auto have_q = values_of((*got)[0]);
  ASSERT_EQ(have_q.size(), want_q.size());
  for (std::size_t j = 0; j < want_q.size(); ++j) {
    ASSERT_EQ(bits(have_q[j]), bits(want_q[j] + bq[j % 32])) << j;
  }
  const auto want_v = alone(*v, xv, 5);
  const auto have_v = values_of((*got)[1]);
  for (std::size_t j = 0; j < want_v.size(); ++j) ASSERT_EQ(bits(have_v[j]), bits(want_v[j]));

  // A bias of the wrong length, of another type, or a list of the wrong size
  // declines.
  const Tensor short_bias = f32_tensor(random_values(16, 114), Shape{16});
  const Tensor f16_bias = ok(bias_q.to_dtype(DType::F16));
  const Tensor* wrong_len[] = {&short_bias, nullptr};
  const Tensor* wrong_type[] = {&f16_bias, nullptr};
  const Tensor* one_only[] = {&bias_q};
  for (std::span<const Tensor* const> b : {std::span<const Tensor* const>(wrong_len),
                                           std::span<const Tensor* const>(wrong_type),
                                           std::span<const Tensor* const>(one_only)}) {
    const auto declined = ok(QTensor::gemv_fused_shared_lhs_with(
        X86Level::Avx512Vnni, UnitKernel::Portable, ws, x, b));
    EXPECT_FALSE(declined.has_value());
  }
}

TEST(RepackFused, SharedLhsDeclines) {
  const std::size_t k = 256;
  const auto q4 = weight(GgmlDType::Q4K, 16, k, 95);
  const auto q6 = weight(GgmlDType::Q6K, 16, k, 96);
  const auto q8 = weight(GgmlDType::Q8_0, 16, k, 97);
  const auto narrow = weight(GgmlDType::Q4K, 24, k, 98);
  const auto wide = weight(GgmlDType::Q4K, 16, 2 * k, 99);
  const Tensor three_dims = f32_tensor(random_values(2 * 16 * k, 100), Shape{2, 16, k});
  const auto three =
      std::make_shared<const QTensor>(ok(QTensor::quantize(three_dims, GgmlDType::Q4K)));
  const Tensor x = f32_tensor(random_values(2 * k, 101), Shape{2, k});
  const Tensor x_f16 = ok(x.to_dtype(DType::F16));
  const Tensor x_t = ok(f32_tensor(random_values(2 * k, 102), Shape{k, 2}).t());
  const Tensor x_scalar = f32_tensor(Vec<float>(1, 1.0f), Shape{});
  struct Case {
    const char* what;
    std::optional<X86Level> lvl;
    std::vector<const QTensor*> ws;
    const Tensor* x;
  };
  const Case cases[] = {
      {"no level", std::nullopt, {q4.get()}, &x},
      {"AVX2 level", X86Level::Avx2, {q4.get()}, &x},
      {"AVX-VNNI level", X86Level::AvxVnni, {q4.get()}, &x},
      {"no weights", X86Level::Avx512Vnni, {}, &x},
      {"f16 input", X86Level::Avx512Vnni, {q4.get()}, &x_f16},
      {"strided input", X86Level::Avx512Vnni, {q4.get()}, &x_t},
      {"scalar input", X86Level::Avx512Vnni, {q4.get()}, &x_scalar},
      {"types differ", X86Level::Avx512Vnni, {q4.get(), q6.get()}, &x},
      {"n not a multiple of 16", X86Level::Avx512Vnni, {q4.get(), narrow.get()}, &x},
      {"k differs", X86Level::Avx512Vnni, {q4.get(), wide.get()}, &x},
      {"three dimensions", X86Level::Avx512Vnni, {three.get()}, &x},
      {"Q8_0 without its kernel", X86Level::Avx512Vnni, {q8.get()}, &x},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ok(fused_at(c.lvl, c.ws, *c.x));
    EXPECT_FALSE(got.has_value()) << c.what;
  }
  // The processor's own level decides for the plain call.
  const QTensor* ws[] = {q4.get()};
  const auto plain = ok(QTensor::gemv_fused_shared_lhs(ws, x));
  EXPECT_EQ(plain.has_value(), level() == X86Level::Avx512Vnni);
}

}  // namespace
}  // namespace tessra_core
