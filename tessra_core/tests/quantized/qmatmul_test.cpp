#include "tessra_core/quantized/qmatmul.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tessra_core/barrier_pool.h"
#include "tessra_core/quantized/k_quants.h"
#include "tessra_core/quantized/quantized.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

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

// A weight of n rows of k values quantized to `dtype`, shared as a layer holds it.
std::shared_ptr<const QTensor> weight(GgmlDType dtype, std::size_t n, std::size_t k,
                                      uint32_t seed) {
  const Tensor w = f32_tensor(random_values(n * k, seed), Shape{n, k});
  return std::make_shared<const QTensor>(ok(QTensor::quantize(w, dtype)));
}

// The records of a storage, typed.
template <class T>
std::span<const T> records(const QuantizedType& s) {
  return std::span<const T>(reinterpret_cast<const T*>(s.as_ptr()), s.len());
}

// x (m x k) times the dequantized weight (n x k) transposed, in double, and
// the sum of |w||x| per output that bounds the effect of quantizing x.
struct Reference {
  std::vector<double> y;
  std::vector<double> scale;
};
Reference dense_reference(const QTensor& w, std::span<const float> x, std::size_t m) {
  const auto [n, k] = ok(w.shape().dims2());
  const std::vector<float> wd = values_of(ok(w.dequantize(Device::cpu())));
  Reference ref{std::vector<double>(m * n), std::vector<double>(m * n)};
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      double s = 0, a = 0;
      for (std::size_t i = 0; i < k; ++i) {
        s += double(wd[c * k + i]) * x[r * k + i];
        a += std::fabs(double(wd[c * k + i]) * x[r * k + i]);
      }
      ref.y[r * n + c] = s;
      ref.scale[r * n + c] = a;
    }
  }
  return ref;
}

// Runs f on a new thread, so that per-thread state starts fresh.
void on_new_thread(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

constexpr GgmlDType kWeightTypes[] = {
    GgmlDType::F32,  GgmlDType::F16,  GgmlDType::BF16, GgmlDType::Q4_0, GgmlDType::Q4_1,
    GgmlDType::Q5_0, GgmlDType::Q5_1, GgmlDType::Q8_0, GgmlDType::Q8_1, GgmlDType::Q2K,
    GgmlDType::Q3K,  GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K,  GgmlDType::Q8K,
};

template <class F>
void for_record_type(GgmlDType t, F&& f) {
  switch (t) {
    case GgmlDType::F32: return f(std::type_identity<float>{});
    case GgmlDType::F16: return f(std::type_identity<f16>{});
    case GgmlDType::BF16: return f(std::type_identity<bf16>{});
    case GgmlDType::Q4_0: return f(std::type_identity<BlockQ4_0>{});
    case GgmlDType::Q4_1: return f(std::type_identity<BlockQ4_1>{});
    case GgmlDType::Q5_0: return f(std::type_identity<BlockQ5_0>{});
    case GgmlDType::Q5_1: return f(std::type_identity<BlockQ5_1>{});
    case GgmlDType::Q8_0: return f(std::type_identity<BlockQ8_0>{});
    case GgmlDType::Q8_1: return f(std::type_identity<BlockQ8_1>{});
    case GgmlDType::Q2K: return f(std::type_identity<BlockQ2K>{});
    case GgmlDType::Q3K: return f(std::type_identity<BlockQ3K>{});
    case GgmlDType::Q4K: return f(std::type_identity<BlockQ4K>{});
    case GgmlDType::Q5K: return f(std::type_identity<BlockQ5K>{});
    case GgmlDType::Q6K: return f(std::type_identity<BlockQ6K>{});
    case GgmlDType::Q8K: return f(std::type_identity<BlockQ8K>{});
  }
}

// ---------------------------------------------------------------------------
// The blocked driver

class BlockedDriver : public ::testing::TestWithParam<GgmlDType> {};

// Every output is exactly the format's vec_dot of the weight row with the
// activation row quantized to the dot-product partner, whichever thread and
// whichever grouping computed it: whole groups of four on the pool and the
// leftover columns on the caller. And it is the dense product within the
// activation quantization's error.
TEST_P(BlockedDriver, EqualsOneDotProductPerOutput) {
  const GgmlDType t = GetParam();
  for_record_type(t, [&]<class T>(std::type_identity<T>) {
    using P = typename GgmlType<T>::DotPartner;
    const std::size_t m = 3, k = 512;
    for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 13u, 64u}) {
      const auto w = weight(t, n, k, 100 + n);
      const Vec<float> x = random_values(m * k, 200 + n);
      std::vector<float> dst(m * n, NAN);
      ASSERT_TRUE(k_quants_matmul<T>({m, k, n}, x, records<T>(w->storage().cpu()), dst));

      const std::size_t nb = k / GgmlType<T>::BLOCK_SIZE;
      std::vector<P> xq(m * nb);
      for (std::size_t r = 0; r < m; ++r) {
        GgmlType<P>::from_float(std::span<const float>(x).subspan(r * k, k),
                                std::span<P>(xq).subspan(r * nb, nb));
      }
      const auto wr = records<T>(w->storage().cpu());
      const Reference ref = dense_reference(*w, x, m);
      for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
          const float want = GgmlType<T>::vec_dot(
              k, wr.subspan(c * nb, nb), std::span<const P>(xq).subspan(r * nb, nb));
          ASSERT_EQ(dst[r * n + c], want) << to_string(t) << " n=" << n << " r=" << r << " c=" << c;
          EXPECT_NEAR(dst[r * n + c], ref.y[r * n + c], 0.02 * ref.scale[r * n + c] + 1e-4)
              << to_string(t) << " n=" << n;
        }
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(AllWeightTypes, BlockedDriver, ::testing::ValuesIn(kWeightTypes),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(BlockedDriverEdges, EmptyProductsWriteNothing) {
  const auto w = weight(GgmlDType::Q4K, 8, 256, 1);
  const auto wr = records<BlockQ4K>(w->storage().cpu());
  std::vector<float> dst(4, 7.0f);
  EXPECT_TRUE(k_quants_matmul<BlockQ4K>({0, 256, 8}, {}, wr, dst));
  EXPECT_TRUE(k_quants_matmul<BlockQ4K>({1, 256, 0}, random_values(256, 2), wr, dst));
  EXPECT_EQ(dst, std::vector<float>(4, 7.0f));
}

TEST(BlockedDriverEdges, BrokenPreconditionsStopBeforeReading) {
  const auto w = weight(GgmlDType::Q4K, 4, 256, 1);
  const auto wr = records<BlockQ4K>(w->storage().cpu());
  const Vec<float> x = random_values(512, 3);
  std::vector<float> dst(16);
  EXPECT_THROW((void)k_quants_matmul<BlockQ4K>({1, 256, 5}, x, wr, dst), Panic);     // weight short
  EXPECT_THROW((void)k_quants_matmul<BlockQ4K>({3, 256, 4}, x, wr, dst), Panic);     // lhs short
  EXPECT_THROW((void)k_quants_matmul<BlockQ4K>({1, 100, 4}, x, wr, dst), Panic);     // k
  std::vector<float> small(7);
  EXPECT_THROW((void)k_quants_matmul<BlockQ4K>({2, 256, 4}, x, wr, small), Panic);   // dst short
  const std::vector<f16> xh(256);
  std::vector<f16> yh(5);
  EXPECT_THROW((void)k_quants_matmul_f16<BlockQ4K>({1, 256, 5}, xh, wr, yh), Panic);
}

TEST(BlockedDriverEdges, ScratchGrowsNeverShrinksAndIsPerThread) {
  const auto w4k = weight(GgmlDType::Q4K, 4, 2048, 1);
  const auto w40 = weight(GgmlDType::Q4_0, 4, 736, 2);
  const Vec<float> x = random_values(2048, 3);
  std::vector<float> dst(4);
  on_new_thread([&] {
    EXPECT_EQ(lhs_scratch_words(), 0u);
    // m = 1, k = 1536 against Q4K: 6 Q8K records of 292 bytes = 219 words.
    const auto w = weight(GgmlDType::Q4K, 4, 1536, 4);
    ASSERT_TRUE(k_quants_matmul<BlockQ4K>({1, 1536, 4}, std::span(x).first(1536),
                                          records<BlockQ4K>(w->storage().cpu()), dst));
    EXPECT_EQ(lhs_scratch_words(), 219u);
    // 23 Q8_0 records (782 bytes, 98 words) use a prefix.
    ASSERT_TRUE(k_quants_matmul<BlockQ4_0>({1, 736, 4}, std::span(x).first(736),
                                           records<BlockQ4_0>(w40->storage().cpu()), dst));
    EXPECT_EQ(lhs_scratch_words(), 219u);
    // 8 Q8K records: 292 words.
    ASSERT_TRUE(k_quants_matmul<BlockQ4K>({1, 2048, 4}, x,
                                          records<BlockQ4K>(w4k->storage().cpu()), dst));
    EXPECT_EQ(lhs_scratch_words(), 292u);
    on_new_thread([] { EXPECT_EQ(lhs_scratch_words(), 0u); });
  });
}

TEST(BlockedDriverEdges, CallsFromSeveralThreadsAgree) {
  const auto w = weight(GgmlDType::Q6K, 37, 768, 5);
  const Vec<float> x = random_values(2 * 768, 6);
  std::vector<float> want(2 * 37);
  ASSERT_TRUE(k_quants_matmul<BlockQ6K>({2, 768, 37}, x, records<BlockQ6K>(w->storage().cpu()), want));
  std::vector<std::vector<float>> got(4, std::vector<float>(2 * 37));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int rep = 0; rep < 20; ++rep) {
        ASSERT_TRUE(k_quants_matmul<BlockQ6K>({2, 768, 37}, x,
                                              records<BlockQ6K>(w->storage().cpu()), got[i]));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// ---------------------------------------------------------------------------
// The half-precision driver

TEST(HalfDriver, ChecksTheActivationLength) {
  auto s = cpu_zeros(GgmlDType::F32, 32);
  std::vector<f16> lhs(6), dst(16);
  EXPECT_EQ(error_of(s->matmul_t_f16({2, 4, 8}, lhs, dst)), "unexpected lhs length 6 (2, 4, 8)");
  EXPECT_TRUE(s->matmul_t_f16({0, 4, 8}, {}, dst));
  EXPECT_TRUE(s->matmul_t_f16({2, 4, 0}, std::vector<f16>(8), dst));
}

TEST(HalfDriver, RoundsEachResultToF16) {
  auto s = cpu_zeros(GgmlDType::F32, 2);
  s->from_float(std::vector<float>{70000.0f, 1.00048828125f});
  const std::vector<f16> one = {f16::from_f32(1.0f)};
  std::vector<f16> dst(2);
  ASSERT_TRUE(s->matmul_t_f16({1, 1, 2}, one, dst));
  EXPECT_TRUE(std::isinf(dst[0].to_f32()));
  EXPECT_EQ(dst[1].to_f32(), 1.0f);  // halfway between 1 and 1.0009765625: ties to even
}

TEST(HalfDriver, EqualsTheF32DriverRoundedToF16) {
  for (GgmlDType t : {GgmlDType::Q4K, GgmlDType::Q6K, GgmlDType::Q8_0, GgmlDType::Q4_1,
                      GgmlDType::F16, GgmlDType::BF16}) {
    const std::size_t m = 2, k = 512, n = 9;
    const auto w = weight(t, n, k, 7);
    const Vec<float> x = random_values(m * k, 8);
    std::vector<f16> xh(m * k);
    Vec<float> xw(m * k);
    for (std::size_t i = 0; i < x.size(); ++i) {
      xh[i] = f16::from_f32(x[i]);
      xw[i] = xh[i].to_f32();
    }
    std::vector<float> y(m * n);
    std::vector<f16> yh(m * n);
    ASSERT_TRUE(w->storage().cpu().matmul_t({m, k, n}, xw, y));
    ASSERT_TRUE(w->storage().cpu().matmul_t_f16({m, k, n}, xh, yh));
    for (std::size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(yh[i].bits, f16::from_f32(y[i]).bits) << to_string(t) << " " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// The "qmatmul" operation and the layer

TEST(QMatMulLayer, QuantizedForwardEqualsTheDriverForEveryShape) {
  for (GgmlDType t : {GgmlDType::Q4K, GgmlDType::Q6K, GgmlDType::Q8_0, GgmlDType::Q5_1}) {
    const std::size_t k = 512, n = 13;
    const auto w = weight(t, n, k, 9);
    const QMatMul layer = ok(QMatMul::from_arc(w));
    ASSERT_EQ(layer.kind(), QMatMul::Kind::QTensor);
    const Vec<float> x = random_values(7 * k, 10);
    std::vector<float> want(7 * n);
    ASSERT_TRUE(w->storage().cpu().matmul_t({7, k, n}, x, want));

    const Tensor y = ok(layer.forward(f32_tensor(x, Shape{1, 7, k})));
    EXPECT_EQ(y.shape(), (Shape{1, 7, n}));
    EXPECT_EQ(y.dtype(), DType::F32);
    EXPECT_EQ(values_of(y), want) << to_string(t);

    // Activations that start inside their storage.
    const Tensor base = f32_tensor(random_values(3 * k, 11), Shape{3, k});
    const Tensor rows = ok(base.narrow(0, 1, 2));
    std::vector<float> want_rows(2 * n);
    ASSERT_TRUE(w->storage().cpu().matmul_t({2, k, n}, values_of(rows), want_rows));
    EXPECT_EQ(values_of(ok(layer.forward(rows))), want_rows);
  }
}

TEST(QMatMulLayer, HalfAndBf16ActivationsKeepTheirType) {
  const std::size_t k = 256, n = 6;
  const auto w = weight(GgmlDType::Q4K, n, k, 12);
  const QMatMul layer = ok(QMatMul::from_arc(w));
  const Tensor x = f32_tensor(random_values(5 * k, 13), Shape{5, k});

  const Tensor xh = ok(x.to_dtype(DType::F16));
  const Tensor yh = ok(layer.forward(xh));
  EXPECT_EQ(yh.dtype(), DType::F16);
  std::vector<f16> want_h(5 * n);
  const std::vector<f16> xh_values = ok(ok(xh.flatten_all()).to_vec1<f16>());
  ASSERT_TRUE(w->storage().cpu().matmul_t_f16({5, k, n}, xh_values, want_h));
  const auto got_h = ok(yh.to_vec2<f16>());
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < n; ++c) EXPECT_EQ(got_h[r][c].bits, want_h[r * n + c].bits);
  }

  const Tensor xb = ok(x.to_dtype(DType::BF16));
  const Tensor yb = ok(layer.forward(xb));
  EXPECT_EQ(yb.dtype(), DType::BF16);
  std::vector<float> y(5 * n);
  ASSERT_TRUE(w->storage().cpu().matmul_t({5, k, n}, values_of(xb), y));
  const auto got_b = ok(yb.to_vec2<bf16>());
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < n; ++c) EXPECT_EQ(got_b[r][c].bits, bf16::from_f32(y[r * n + c]).bits);
  }

  EXPECT_EQ(error_of(layer.forward(ok(x.to_dtype(DType::F64)))), "Expected f32/f16/bf16");
}

TEST(QMatMulLayer, RefusesInputsThatDoNotFit) {
  const auto w = weight(GgmlDType::Q4K, 8, 256, 14);
  const QMatMul layer = ok(QMatMul::from_arc(w));
  EXPECT_EQ(error_of(layer.forward(f32_tensor(random_values(256, 1), Shape{256}))),
            "input tensor has only one dimension Layout { shape: [256], stride: [1], "
            "start_offset: 0 }");
  EXPECT_EQ(error_of(layer.forward(f32_tensor(random_values(512, 1), Shape{1, 512}))),
            "input tensor Layout { shape: [1, 512], stride: [512, 1], start_offset: 0 } "
            "incompatible with [8, 256]");
  const Tensor transposed = ok(f32_tensor(random_values(512, 1), Shape{256, 2}).t());
  EXPECT_EQ(error_of(layer.forward(transposed)),
            "input tensor is not contiguous Layout { shape: [2, 256], stride: [1, 2], "
            "start_offset: 0 }");

  const auto w3 = std::make_shared<const QTensor>(
      ok(QTensor::quantize(f32_tensor(random_values(512, 1), Shape{2, 1, 256}), GgmlDType::Q4K)));
  const QMatMul layer3 = ok(QMatMul::from_arc(w3));
  EXPECT_EQ(error_of(layer3.forward(f32_tensor(random_values(256, 1), Shape{1, 256}))),
            "unexpected rank, expected: 2, got: 3 ([2, 1, 256])");
}

TEST(QMatMulLayer, WeightWithoutRowsGivesAnEmptyProduct) {
  const auto w = std::make_shared<const QTensor>(
      ok(QTensor::quantize(f32_tensor({}, Shape{0, 256}), GgmlDType::Q4K)));
  const Tensor y =
      ok(ok(QMatMul::from_arc(w)).forward(f32_tensor(random_values(3 * 256, 1), Shape{1, 3, 256})));
  EXPECT_EQ(y.shape(), (Shape{1, 3, 0}));
}

TEST(QMatMulLayer, OperationNameAndNoBackward) {
  const auto w = weight(GgmlDType::Q8_0, 4, 32, 15);
  const QMatMulOp op(*w);
  EXPECT_EQ(op.name(), "qmatmul");
  const Tensor x = f32_tensor(random_values(32, 1), Shape{1, 32});
  EXPECT_EQ(error_of(op.bwd(x, x, x)), "backward is not supported for qmatmul");
  EXPECT_EQ(error_of(op.cuda_fwd(CudaStorage{}, x.layout())),
            "Cannot call cuda matmul on non cuda QTensor");
  EXPECT_EQ(error_of(op.metal_fwd(MetalStorage{}, x.layout())),
            "Cannot call metal matmul on non metal QTensor");
  const Tensor y = ok(qmatmul(*w, x));
  EXPECT_FALSE(y.track_op());
  EXPECT_EQ(y.shape(), (Shape{1, 4}));
}

TEST(QMatMulLayer, PlainFloatWeightsAreAlwaysDense) {
  for (GgmlDType t : {GgmlDType::F32, GgmlDType::F16, GgmlDType::BF16}) {
    const auto w = weight(t, 5, 8, 16);
    const QMatMul layer = ok(QMatMul::from_arc(w));
    EXPECT_EQ(layer.kind(), QMatMul::Kind::Tensor) << to_string(t);
    ASSERT_TRUE(layer.tensor().has_value());
    EXPECT_EQ(layer.tensor()->dtype(), DType::F32);
    EXPECT_EQ(layer.qtensor(), nullptr);
    EXPECT_EQ(error_of(layer.indexed_moe_forward(*layer.tensor(), *layer.tensor())),
              "Not implemented!");
  }
}

TEST(QMatMulLayer, DenseLayersBroadcastTheWeightOverBatches) {
  const std::size_t k = 256, n = 6;
  const auto w = weight(GgmlDType::Q4K, n, k, 17);
  const QMatMul quantized = ok(QMatMul::from_arc(w));
  const Tensor dense_w = ok(w->dequantize(Device::cpu()));
  const std::vector<float> wd = values_of(dense_w);
  const QMatMul dense = ok(QMatMul::from_arc(
      std::make_shared<const QTensor>(ok(QTensor::quantize(dense_w, GgmlDType::F32)))));
  ASSERT_EQ(dense.kind(), QMatMul::Kind::Tensor);

  for (const Shape& shape : {Shape{2, 3, 5, k}, Shape{4, 5, k}, Shape{5, k}}) {
    const Vec<float> xv = random_values(shape.elem_count(), 18);
    const Tensor x = f32_tensor(xv, shape);
    const Tensor y = ok(dense.forward(x));
    std::vector<std::size_t> out = shape.dims();
    out.back() = n;
    EXPECT_EQ(y.shape(), Shape(out));
    const std::vector<float> got = values_of(y);
    const std::vector<float> q = values_of(ok(quantized.forward(x)));
    const std::size_t rows = shape.elem_count() / k;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < n; ++c) {
        double s = 0, a = 0;
        for (std::size_t i = 0; i < k; ++i) {
          s += double(xv[r * k + i]) * wd[c * k + i];
          a += std::fabs(double(xv[r * k + i]) * wd[c * k + i]);
        }
        EXPECT_NEAR(got[r * n + c], s, 1e-4 * a + 1e-5);
        EXPECT_NEAR(q[r * n + c], s, 0.02 * a + 1e-4);
      }
    }
  }
  EXPECT_EQ(error_of(dense.forward(f32_tensor(random_values(k, 1), Shape{k}))),
            "shape mismatch in matmul, lhs: [256], rhs: [256, 6]");
  EXPECT_EQ(ok(dense.dequantize_f16()).dtype(), DType::F16);
}

// ---------------------------------------------------------------------------
// Environment switches (read once per thread, so each case runs on its own)

struct EnvCase {
  const char* all;  // TESSRA_DEQUANTIZE_ALL, nullptr: unset
  const char* f16;  // TESSRA_DEQUANTIZE_ALL_F16
  QMatMul::Kind want;
};

void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TEST(QMatMulEnvironment, SwitchesDecideTheWeightForm) {
  const auto w = weight(GgmlDType::Q4K, 4, 256, 19);
  const EnvCase cases[] = {
      {nullptr, nullptr, QMatMul::Kind::QTensor},
      {"", nullptr, QMatMul::Kind::QTensor},
      {"0", nullptr, QMatMul::Kind::QTensor},
      {"1", nullptr, QMatMul::Kind::Tensor},
      {"false", nullptr, QMatMul::Kind::Tensor},
      {"00", "1", QMatMul::Kind::Tensor},
      {"0", "1", QMatMul::Kind::TensorF16},
      {nullptr, "true", QMatMul::Kind::TensorF16},
      {nullptr, "0", QMatMul::Kind::QTensor},
      {nullptr, "\xff", QMatMul::Kind::QTensor},  // not text: counts as unset
  };
  const Tensor x = f32_tensor(random_values(3 * 256, 20), Shape{3, 256});
  const std::vector<float> quantized = values_of(ok(ok(QMatMul::from_arc(w)).forward(x)));
  for (const EnvCase& c : cases) {
    set_env("TESSRA_DEQUANTIZE_ALL", c.all);
    set_env("TESSRA_DEQUANTIZE_ALL_F16", c.f16);
    on_new_thread([&] {
      const QMatMul layer = ok(QMatMul::from_arc(w));
      EXPECT_EQ(layer.kind(), c.want) << (c.all ? c.all : "unset") << " / "
                                      << (c.f16 ? c.f16 : "unset");
      // Later changes do not reach a thread that has read the switches.
      set_env("TESSRA_DEQUANTIZE_ALL", c.want == QMatMul::Kind::QTensor ? "1" : "0");
      set_env("TESSRA_DEQUANTIZE_ALL_F16", c.want == QMatMul::Kind::QTensor ? "1" : "0");
      EXPECT_EQ(ok(QMatMul::from_arc(w)).kind(), c.want);

      const Tensor y = ok(layer.forward(x));
      EXPECT_EQ(y.dtype(), DType::F32);
      EXPECT_EQ(y.shape(), (Shape{3, 4}));
      const std::vector<float> got = values_of(y);
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], quantized[i], 0.1f);
      if (c.want == QMatMul::Kind::TensorF16) {
        EXPECT_EQ(layer.tensor()->dtype(), DType::F16);
        EXPECT_EQ(ok(layer.dequantize_f16()).dtype(), DType::F16);
      }
    });
  }
  unsetenv("TESSRA_DEQUANTIZE_ALL");
  unsetenv("TESSRA_DEQUANTIZE_ALL_F16");
}

}  // namespace
}  // namespace tessra_core
