#include "tessra_core/quantized/qtensor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessra_core/quantized/k_quants.h"
#include "tessra_core/quantized/quantized.h"
#include "tessra_core/quantized/qstorage.h"
#include "tessra_core/storage.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

constexpr GgmlDType kAllTypes[] = {
    GgmlDType::F32,  GgmlDType::F16,  GgmlDType::BF16, GgmlDType::Q4_0, GgmlDType::Q4_1,
    GgmlDType::Q5_0, GgmlDType::Q5_1, GgmlDType::Q8_0, GgmlDType::Q8_1, GgmlDType::Q2K,
    GgmlDType::Q3K,  GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K,  GgmlDType::Q8K,
};

Vec<float> random_values(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Vec<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

Tensor f32_tensor(Vec<float> values, const Shape& shape) {
  return ok(Tensor::from_vec(std::move(values), shape, Device::cpu()));
}

std::vector<float> values_of(const Tensor& t) {
  return ok(ok(ok(t.flatten_all()).to_dtype(DType::F32)).to_vec1<float>());
}

std::string error_of(const auto& result) {
  if (result) return "<succeeded>";
  return result.error().message();
}

// Bytes of a buffer whose start is `misalign` bytes past a 64-byte boundary.
struct Misaligned {
  Misaligned(std::size_t n, std::size_t misalign) : buf(n + 64), off(misalign) {}
  std::span<const uint8_t> span(std::size_t n) const {
    return std::span<const uint8_t>(buf.data() + off, n);
  }
  Vec<uint8_t> buf;  // 64-byte aligned
  std::size_t off;
};

// ---------------------------------------------------------------------------
// Element types

TEST(GgmlDTypeCodes, EveryTypeRoundTripsItsCodeAndOthersAreRejected) {
  for (GgmlDType t : kAllTypes) {
    SCOPED_TRACE(to_string(t));
    auto r = ok(ggml_dtype_from_u32(ggml_type_code(t)));
    EXPECT_EQ(r, t);
  }
  EXPECT_EQ(ok(ggml_dtype_from_u32(30)), GgmlDType::BF16);
  for (uint32_t code : {4u, 5u, 16u, 29u, 31u, 4000000000u}) {
    EXPECT_EQ(error_of(ggml_dtype_from_u32(code)), "unknown dtype for tensor " + std::to_string(code));
  }
}

TEST(QuantizedStorage, ZerosHoldWholeBlocksOfZeroBytes) {
  struct Case {
    GgmlDType dtype;
    std::size_t elements;
  };
  for (Case c : {Case{GgmlDType::Q4_0, 31}, Case{GgmlDType::Q4K, 3}, Case{GgmlDType::F16, 1000},
                 Case{GgmlDType::Q8K, 3}, Case{GgmlDType::F32, 1000}}) {
    auto s = cpu_zeros(c.dtype, 1000);
    EXPECT_EQ(s->dtype(), c.dtype);
    EXPECT_EQ(s->len(), c.elements) << to_string(c.dtype);
    EXPECT_EQ(s->storage_size_in_bytes(), c.elements * block_bytes(c.dtype));
    EXPECT_EQ(s->byte_size(), s->storage_size_in_bytes());
    std::span<const uint8_t> bytes(s->as_ptr(), s->storage_size_in_bytes());
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(QuantizedStorage, SizesAgreeForEveryType) {
  for (GgmlDType t : kAllTypes) {
    auto s = cpu_zeros(t, 10 * block_size(t));
    EXPECT_EQ(s->block_size(), block_size(t));
    EXPECT_EQ(s->storage_size_in_bytes(), 10 * block_bytes(t)) << to_string(t);
    EXPECT_EQ(s->byte_size(), s->storage_size_in_bytes());
  }
  EXPECT_EQ(cpu_zeros(GgmlDType::Q4K, 2560)->byte_size(), 1440u);
}

TEST(QuantizedStorage, FromDataChecksLengthThenAlignment) {
  Misaligned m(1024, 0);
  EXPECT_EQ(ok(from_data(GgmlDType::Q6K, m.span(420)))->len(), 2u);
  EXPECT_EQ(error_of(from_data(GgmlDType::Q6K, m.span(421))),
            "Data length must be a multiple of T's size");
  EXPECT_EQ(ok(from_data(GgmlDType::Q6K, m.span(0)))->len(), 0u);

  Misaligned odd(1024, 1);
  EXPECT_EQ(error_of(from_data(GgmlDType::F32, odd.span(8))),
            "Data pointer must be aligned to T's alignment");
  // A bad length is reported before a bad address.
  EXPECT_EQ(error_of(from_data(GgmlDType::F32, odd.span(7))),
            "Data length must be a multiple of T's size");

  Misaligned two(1024, 2);
  EXPECT_EQ(ok(from_data(GgmlDType::Q4_0, two.span(36)))->len(), 2u);
  EXPECT_EQ(error_of(from_data(GgmlDType::Q8K, two.span(292))),
            "Data pointer must be aligned to T's alignment");
}

TEST(QuantizedStorage, FromDataCopiesTheBytes) {
  std::vector<uint8_t> bytes(2 * 34);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  auto s = ok(from_data(GgmlDType::Q8_0, bytes));
  bytes.assign(bytes.size(), 0);
  std::span<const uint8_t> held(s->as_ptr(), s->storage_size_in_bytes());
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], static_cast<uint8_t>(i * 7));
}

TEST(QuantizedStorage, SharedDataIsBorrowedAndKeepsItsOwnerAlive) {
  auto owner = std::make_shared<Vec<uint8_t>>(3 * 144);
  for (std::size_t i = 0; i < owner->size(); ++i) (*owner)[i] = static_cast<uint8_t>(i);
  const uint8_t* base = owner->data();
  std::weak_ptr<Vec<uint8_t>> watch = owner;
  auto s = ok(from_shared_data(GgmlDType::Q4K, *owner, owner));
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(s->as_ptr(), base);
  EXPECT_EQ(s->len(), 3u);

  // Writing into a borrowed storage never touches the borrowed bytes.
  s->from_float(random_values(3 * 256, 1));
  EXPECT_NE(s->as_ptr(), base);
  EXPECT_TRUE(watch.expired());

  EXPECT_EQ(error_of(from_shared_data(GgmlDType::Q4K, std::span(base, 0), nullptr)),
            "<succeeded>");
  EXPECT_EQ(error_of(from_shared_data(GgmlDType::Q4K, Misaligned(200, 0).span(145), nullptr)),
            "Data length must be a multiple of T's size");
}

TEST(QuantizedStorage, SharedDataThatIsNotAlignedIsCopied) {
  Misaligned m(64, 1);
  for (std::size_t i = 0; i < 64; ++i) m.buf[i] = static_cast<uint8_t>(i + 3);
  auto s = ok(from_shared_data(GgmlDType::F32, m.span(8), nullptr));
  EXPECT_NE(s->as_ptr(), m.span(8).data());
  EXPECT_EQ(std::memcmp(s->as_ptr(), m.span(8).data(), 8), 0);
}

TEST(QuantizedStorage, ImportanceWeightingOnlyForQ2KToQ6K) {
  const Vec<float> xs = random_values(512, 2);
  const std::vector<float> w(256, 1.0f);
  for (GgmlDType t : kAllTypes) {
    auto s = cpu_zeros(t, 512);
    auto r = s->from_float_imatrix(xs, w, 256);
    const bool offered = t == GgmlDType::Q2K || t == GgmlDType::Q3K || t == GgmlDType::Q4K ||
                         t == GgmlDType::Q5K || t == GgmlDType::Q6K;
    if (offered) {
      EXPECT_TRUE(r.has_value()) << to_string(t);
      std::span<const uint8_t> bytes(s->as_ptr(), s->storage_size_in_bytes());
      EXPECT_FALSE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(error_of(r), "`from_float_imatrix` is unimplemented for " +
                                 std::string(to_string(t)));
      std::span<const uint8_t> bytes(s->as_ptr(), s->storage_size_in_bytes());
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(QuantizedStorage, Bf16QuantizationRoundsToNearestEven) {
  auto s = cpu_zeros(GgmlDType::BF16, 3);
  const float halfway = 1.0f + std::ldexp(1.0f, -8);
  const float above = 1.0f + 3 * std::ldexp(1.0f, -8);
  s->from_float(std::vector<float>{halfway, above, -INFINITY});
  const uint16_t* b = reinterpret_cast<const uint16_t*>(s->as_ptr());
  EXPECT_EQ(b[0], 0x3F80);  // 1.0
  EXPECT_EQ(std::bit_cast<float>(uint32_t{b[1]} << 16), 1.0f + std::ldexp(1.0f, -6));
  EXPECT_EQ(b[2], 0xFF80);
}

TEST(QuantizedStorage, DequantizeMatchesTheBlockDecodeAndZeroFillsTheTail) {
  // Q8K: one block with d = 0.5 and every level -3.
  BlockQ8K block{};
  block.d = 0.5f;
  std::fill(std::begin(block.qs), std::end(block.qs), int8_t{-3});
  auto s = ok(
      from_data(GgmlDType::Q8K, std::span(reinterpret_cast<const uint8_t*>(&block), sizeof block)));
  auto out = ok(s->dequantize(256 + 10));
  const Vec<float>& v = *out.get_if<float>();
  ASSERT_EQ(v.size(), 266u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(v[i], -1.5f);
  for (std::size_t i = 256; i < 266; ++i) EXPECT_EQ(v[i], 0.0f);

  // A shorter output decodes only the whole blocks that fit.
  EXPECT_EQ(ok(s->dequantize(100)).get_if<float>()->size(), 100u);
  EXPECT_EQ((*ok(s->dequantize(100)).get_if<float>())[0], 0.0f);
}

TEST(QuantizedStorage, EmbeddingDecodesTheRowsAskedFor) {
  const Vec<float> table = random_values(3 * 512, 3);
  auto s = cpu_zeros(GgmlDType::Q4K, table.size());
  s->from_float(table);
  const Vec<float> all = *ok(s->dequantize(table.size())).get_if<float>();

  const std::vector<uint32_t> ids = {2, 0, 2};
  auto rows = ok(s->embedding(ids, 3, 512));
  const Vec<float>& v = *rows.get_if<float>();
  ASSERT_EQ(v.size(), 3u * 512);
  for (std::size_t r = 0; r < ids.size(); ++r) {
    for (std::size_t j = 0; j < 512; ++j) EXPECT_EQ(v[r * 512 + j], all[ids[r] * 512 + j]);
  }
  EXPECT_EQ(ok(s->embedding({}, 3, 512)).get_if<float>()->size(), 0u);

  const std::vector<uint32_t> bad = {0, 3};
  EXPECT_EQ(error_of(s->embedding(bad, 3, 512)), "embedding id 3 is out of range for 3 rows");
  EXPECT_EQ(error_of(s->embedding(ids, 3, 100)),
            "quantized embedding hidden size 100 is not divisible by block size 256");
  auto five = cpu_zeros(GgmlDType::Q4K, 5 * 256);
  EXPECT_EQ(error_of(five->embedding(ids, 3, 512)), "quantized tensor has 5 blocks, expected 6");

  auto plain = cpu_zeros(GgmlDType::F16, 6);
  plain->from_float(std::vector<float>{1, 2, 3, 4, 5, 6});
  const std::vector<uint32_t> one = {1};
  EXPECT_EQ(*ok(plain->embedding(one, 2, 3)).get_if<float>(), (Vec<float>{4, 5, 6}));
  EXPECT_EQ(error_of(plain->embedding(one, 4, 3)), "quantized tensor has 6 blocks, expected 12");
}

// ---------------------------------------------------------------------------
// QStorage

TEST(QStorageTest, GpuDevicesCheckTheBytesThenReportNotBuilt) {
  Misaligned m(512, 0);
  const std::string no_cuda = Error::no_cuda_support().message();
  const std::string no_metal = Error::no_metal_support().message();
  EXPECT_EQ(error_of(QStorage::from_data(m.span(144), Device::cuda(), GgmlDType::Q4K)), no_cuda);
  EXPECT_EQ(error_of(QStorage::from_data(m.span(144), Device::metal(), GgmlDType::Q4K)), no_metal);
  EXPECT_EQ(error_of(QStorage::from_data(m.span(143), Device::cuda(), GgmlDType::Q4K)),
            "Data length must be a multiple of T's size");
  Misaligned odd(512, 1);
  EXPECT_EQ(error_of(QStorage::from_data(odd.span(144), Device::metal(), GgmlDType::Q4K)),
            "Data pointer must be aligned to T's alignment");
  EXPECT_EQ(error_of(QStorage::from_shared_data(m.span(144), nullptr, Device::cuda(),
                                                GgmlDType::Q4K)),
            no_cuda);

  std::vector<uint8_t> owned(144);
  auto s = ok(QStorage::from_data(std::move(owned), Device::cpu(), GgmlDType::Q4K));
  EXPECT_EQ(s.dtype(), GgmlDType::Q4K);
  EXPECT_EQ(s.block_size(), 256u);
  EXPECT_EQ(s.device(), Device::cpu());
  EXPECT_EQ(ok(s.data()).size(), 144u);
}

TEST(QStorageTest, QuantizeTakesOnlyF32CpuSources) {
  QStorage s(cpu_zeros(GgmlDType::Q8_0, 64));
  const Storage f16_src(CpuStorage::from_vec(Vec<f16>(64)));
  auto r = s.quantize(f16_src);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<Error::UnexpectedDType>();
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->msg, "unexpected dtype");
  EXPECT_EQ(e->expected, DType::F32);
  EXPECT_EQ(e->got, DType::F16);

  EXPECT_EQ(error_of(s.quantize(Storage(CudaStorage{}))),
            "Invalid quantize storage locations do not match");
  EXPECT_EQ(error_of(s.quantize_imatrix(Storage(MetalStorage{}), {}, 32)),
            "Invalid quantize storage locations do not match");

  const Storage f32_src(CpuStorage::from_vec(random_values(64, 4)));
  ASSERT_TRUE(s.quantize(f32_src).has_value());
  const Vec<float> back = *ok(s.dequantize(64)).get_if<float>();
  const Vec<float>& src = *f32_src.get_if<CpuStorage>()->get_if<float>();
  for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(back[i], src[i], 0.01f);
}

// ---------------------------------------------------------------------------
// QTensor

TEST(QTensorTest, NewChecksTheShape) {
  const QTensor q =
      ok(QTensor::new_(QStorage(cpu_zeros(GgmlDType::Q4K, 4096 * 4096)), Shape{4096, 4096}));
  EXPECT_EQ(to_string(q), "QTensor[[4096, 4096]; Q4K]");
  EXPECT_EQ(q.dtype(), GgmlDType::Q4K);
  EXPECT_EQ(ok(q.data()).size(), 65536u * 144);

  EXPECT_EQ(error_of(QTensor::new_(QStorage(cpu_zeros(GgmlDType::Q4K, 4096 * 256)),
                                   Shape{4096, 100})),
            "quantized tensor must have their last dim divisible by block size [4096, 100] 256");
  EXPECT_EQ(error_of(QTensor::new_(QStorage(cpu_zeros(GgmlDType::F32, 1)), Shape())),
            "scalar tensor cannot be quantized []");
  EXPECT_TRUE(QTensor::new_(QStorage(cpu_zeros(GgmlDType::Q4K, 0)), Shape{3, 0}).has_value());
  // A storage smaller than the shape would let the products read past it.
  EXPECT_EQ(error_of(QTensor::new_(QStorage(cpu_zeros(GgmlDType::Q4K, 256)), Shape{2, 256})),
            "quantized storage holds 256 values, shape [2, 256] needs 512");
}

TEST(QTensorTest, QuantizeConvertsTheSourceToF32First) {
  const Tensor src = f32_tensor(random_values(128, 5), Shape{2, 64});
  const Tensor half = ok(src.to_dtype(DType::F16));
  auto q = ok(QTensor::quantize(half, GgmlDType::Q8_0));
  EXPECT_EQ(q.shape(), (Shape{2, 64}));
  EXPECT_EQ(q.storage().cpu().len(), 4u);
  const std::vector<float> want = values_of(half);
  const std::vector<float> got = values_of(ok(q.dequantize(Device::cpu())));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.01f);

  EXPECT_EQ(error_of(QTensor::quantize(half, GgmlDType::Q4K)),
            "quantized tensor must have their last dim divisible by block size [2, 64] 256");
  EXPECT_EQ(error_of(QTensor::quantize(f32_tensor(Vec<float>{1.0f}, Shape()), GgmlDType::F32)),
            "scalar tensor cannot be quantized []");
}

TEST(QTensorTest, QuantizeReadsViewsThroughTheirLayout) {
  const Tensor base = f32_tensor(random_values(4 * 256, 6), Shape{4, 256});
  struct Case {
    const char* name;
    Tensor view;
  };
  const std::vector<Case> cases = {
      {"rows 1..3", ok(base.narrow(0, 1, 2))},
      {"transposed", ok(f32_tensor(random_values(256 * 64, 7), Shape{256, 64}).t())},
      {"broadcast", ok(ok(base.narrow(0, 2, 1)).broadcast_as(Shape{3, 256}))},
  };
  for (const Case& c : cases) {
    const Tensor copy = ok(c.view.force_contiguous());
    auto a = ok(QTensor::quantize(c.view, GgmlDType::Q8_0));
    auto b = ok(QTensor::quantize(copy, GgmlDType::Q8_0));
    EXPECT_EQ(a.shape(), copy.shape()) << c.name;
    const auto da = ok(a.data());
    const auto db = ok(b.data());
    ASSERT_EQ(da.size(), db.size()) << c.name;
    EXPECT_TRUE(std::equal(da.begin(), da.end(), db.begin())) << c.name;
  }
}

TEST(QTensorTest, QuantizeImatrixChecksTheWeights) {
  const Tensor src = f32_tensor(random_values(8 * 512, 8), Shape{8, 512});
  const std::vector<float> short_w(256, 1.0f);
  const std::vector<float> w(512, 1.0f);
  EXPECT_EQ(error_of(QTensor::quantize_imatrix(src, short_w, GgmlDType::Q4K)),
            "imatrix weights must have the same length 256 as the last dim of src 512");
  EXPECT_EQ(error_of(QTensor::quantize_imatrix(src, w, GgmlDType::Q4_0)),
            "`from_float_imatrix` is unimplemented for Q4_0");
  auto q = ok(QTensor::quantize_imatrix(src, w, GgmlDType::Q4K));
  const std::vector<float> want = values_of(src);
  const std::vector<float> got = values_of(ok(q.dequantize(Device::cpu())));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.15f);

  auto scalar = QTensor::quantize_imatrix(f32_tensor(Vec<float>{1.0f}, Shape()), w, GgmlDType::Q4K);
  ASSERT_FALSE(scalar.has_value());
  EXPECT_NE(scalar.error().get_if<Error::DimensionOutOfRange>(), nullptr);
}

TEST(QTensorTest, DequantizeGivesTheBlockDecode) {
  const Vec<float> src = random_values(3 * 256, 9);
  auto q = ok(QTensor::quantize(f32_tensor(src, Shape{3, 256}), GgmlDType::Q4K));
  const auto bytes = ok(q.data());
  std::vector<BlockQ4K> blocks(3);
  std::memcpy(blocks.data(), bytes.data(), bytes.size());
  std::vector<float> decoded(3 * 256);
  GgmlType<BlockQ4K>::to_float(blocks, decoded);

  const Tensor f32 = ok(q.dequantize(Device::cpu()));
  EXPECT_EQ(f32.dtype(), DType::F32);
  EXPECT_EQ(f32.shape(), (Shape{3, 256}));
  EXPECT_EQ(values_of(f32), decoded);

  const Tensor f16t = ok(q.dequantize_f16(Device::cpu()));
  EXPECT_EQ(f16t.dtype(), DType::F16);
  const std::vector<f16> halves = ok(ok(f16t.flatten_all()).to_vec1<f16>());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_EQ(halves[i].bits, f16::from_f32(decoded[i]).bits);
  }

  EXPECT_EQ(error_of(q.dequantize(Device::cuda())), Error::no_cuda_support().message());
  EXPECT_EQ(error_of(q.dequantize_f16(Device::metal())), Error::no_metal_support().message());
  EXPECT_EQ(error_of(q.indexed_moe_forward(f32, f32)),
            "indexed_moe_forward is not implemented in this platform!");
}

// ---------------------------------------------------------------------------
// bf16 helpers

TEST(Bf16Helpers, ConvertEveryElementAcrossChunks) {
  const std::size_t n = 3 * 32768 + 5;
  const Vec<float> src = random_values(n, 10);
  const Vec<bf16> narrow = narrow_bf16(src);
  ASSERT_EQ(narrow.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(narrow[i].bits, bf16::from_f32(src[i]).bits) << i;
  const Vec<float> wide = widen_bf16(narrow);
  ASSERT_EQ(wide.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(wide[i], narrow[i].to_f32()) << i;
  EXPECT_TRUE(widen_bf16({}).empty());
  EXPECT_TRUE(narrow_bf16({}).empty());
}

TEST(Bf16Helpers, RoundingAndNaNs) {
  const std::vector<float> xs = {1.0f + std::ldexp(1.0f, -8),
                                 std::bit_cast<float>(uint32_t{0xFF800001})};
  const Vec<bf16> n = narrow_bf16(xs);
  EXPECT_EQ(n[0].bits, 0x3F80);
  EXPECT_EQ(n[1].bits, 0xFFC0);  // a signalling NaN comes out quiet, sign kept

  const std::vector<bf16> signalling = {bf16::from_bits(0xFF81), bf16::from_bits(0x7F85)};
  const Vec<float> w = widen_bf16(signalling);
  EXPECT_EQ(std::bit_cast<uint32_t>(w[0]), 0xFFC10000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(w[1]), 0x7FC50000u);
}

}  // namespace
}  // namespace tessra_core
