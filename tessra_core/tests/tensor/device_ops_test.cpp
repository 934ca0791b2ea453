#include "tessra_core/device_ops.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessra_core/placeholder_backend.h"
#include "cpu/op.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

constexpr const char* kNoCuda = "the tessra crate has not been built with cuda support";
constexpr const char* kNoMetal = "the tessra crate has not been built with metal support";
constexpr const char* kCudaPanic =
    "not implemented: cuda support has not been enabled, add `cuda` feature to enable.";
constexpr const char* kMetalPanic =
    "not implemented: metal support has not been enabled, add `metal` feature to enable.";

// Runs f and returns the text of the Panic it throws ("" when it does not).
template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

// ---- Device operations ----

TEST(DeviceOps, LocationOfCpuAndPlaceholderQueriesThatStopTheProcess) {
  EXPECT_EQ(location(Device::cpu()), DeviceLocation::cpu());
  EXPECT_EQ(panic_text([] { (void)location(Device::cuda()); }), kCudaPanic);
  EXPECT_EQ(panic_text([] { (void)location(Device::metal()); }), kMetalPanic);
}

TEST(DeviceOps, SameDeviceComparesKindsWithoutTouchingThePlaceholder) {
  struct Case {
    Device a, b;
    bool same;
  };
  const Case cases[] = {
      {Device::cpu(), Device::cpu(), true},    {Device::cpu(), Device::metal(), false},
      {Device::metal(), Device::cpu(), false}, {Device::cpu(), Device::cuda(), false},
      {Device::cuda(), Device::metal(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_device(c.a, c.b), c.same) << to_string(c.a) << " vs " << to_string(c.b);
  }
  // Two devices of one GPU kind ask the placeholder, which has no answer.
  EXPECT_EQ(panic_text([] { (void)same_device(Device::cuda(), Device::cuda()); }), kCudaPanic);
  EXPECT_EQ(panic_text([] { (void)same_device(Device::metal(), Device::metal()); }), kMetalPanic);
}

TEST(DeviceOps, CpuSeedingAlwaysFails) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{42}, ~uint64_t{0}}) {
    const Result<void> r = set_seed(Device::cpu(), seed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot seed the CPU rng with set_seed");
  }
  const Result<uint64_t> s = get_current_seed(Device::cpu());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot get the CPU rng seed with get_current_seed");
}

// Every operation with an error result fails on both placeholders with the
// not-compiled error of its kind.
TEST(DeviceOps, PlaceholderDevicesFailEveryOperation) {
  struct Gpu {
    Device device;
    ErrorKind kind;
    const char* text;
  };
  const Gpu gpus[] = {{Device::cuda(), ErrorKind::NoCudaSupport, kNoCuda},
                      {Device::metal(), ErrorKind::NoMetalSupport, kNoMetal}};
  for (const Gpu& g : gpus) {
    const Device d = g.device;
    const std::vector<std::pair<const char*, std::function<Result<Storage>()>>> ops = {
        {"zeros", [d] { return zeros(d, {2, 3}, DType::F32); }},
        {"alloc_uninit", [d] { return alloc_uninit(d, {2, 3}, DType::F32); }},
        {"rand_uniform_f64", [d] { return rand_uniform_f64(d, 0.0, 1.0, {4}, DType::F32); }},
        {"rand_normal_f64", [d] { return rand_normal_f64(d, 0.0, 1.0, {4}, DType::F32); }},
        {"storage", [d] { return storage(d, 1.5f); }},
        {"storage_owned", [d] { return storage_owned(d, Vec<float>{1.0f, 2.0f}); }},
    };
    for (const auto& [name, op] : ops) {
      const Result<Storage> r = op();
      ASSERT_FALSE(r) << name << " on " << to_string(d);
      EXPECT_EQ(r.error().kind(), g.kind) << name;
      EXPECT_EQ(r.error().message(), g.text) << name;
    }
    const Result<void> seed = set_seed(d, 7);
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().message(), g.text);
    const Result<uint64_t> current = get_current_seed(d);
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().message(), g.text);
  }
}

TEST(DeviceOps, CpuFactoriesWrapCpuStorage) {
  const auto z = ok(zeros(Device::cpu(), {2, 0, 3}, DType::I64));
  ASSERT_NE(z.get_if<CpuStorage>(), nullptr);
  EXPECT_EQ(z.dtype(), DType::I64);
  EXPECT_EQ(z.get_if<CpuStorage>()->len(), 0u);

  const auto scalar = ok(zeros(Device::cpu(), Shape(), DType::F16));
  EXPECT_EQ(scalar.get_if<CpuStorage>()->len(), 1u);

  const auto u = ok(alloc_uninit(Device::cpu(), {5}, DType::U32));
  EXPECT_EQ(u.dtype(), DType::U32);
  EXPECT_EQ(u.get_if<CpuStorage>()->len(), 5u);

  const auto r = ok(rand_uniform_f64(Device::cpu(), 2.0, 3.0, {1000}, DType::F32));
  for (float v : *r.get_if<CpuStorage>()->get_if<float>()) {
    ASSERT_GE(v, 2.0f);
    ASSERT_LT(v, 3.0f);
  }
  const auto n = ok(rand_normal_f64(Device::cpu(), 0.0, 1.0, {8}, DType::F64));
  EXPECT_EQ(n.dtype(), DType::F64);
}

// CpuDevice's errors reach the caller unchanged.
TEST(DeviceOps, CpuDeviceErrorsPassThrough) {
  struct Case {
    std::function<Result<Storage>()> op;
    const char* message;
  };
  const Case cases[] = {
      {[] { return zeros(Device::cpu(), {3}, DType::F8E8M0); },
       "unsupported dtype F8E8M0 for op zeros"},
      {[] { return alloc_uninit(Device::cpu(), {3}, DType::F4); },
       "unsupported dtype F4 for op alloc_uninit"},
      {[] { return rand_uniform_f64(Device::cpu(), 0.0, 1.0, {3}, DType::U32); },
       "unsupported dtype U32 for op rand_uniform"},
      {[] { return rand_normal_f64(Device::cpu(), 0.0, 1.0, {3}, DType::I64); },
       "unsupported dtype I64 for op rand_normal"},
      {[] { return rand_uniform_f64(Device::cpu(), 0.5, 0.5, {3}, DType::F32); },
       "low > high (or equal if exclusive) in uniform distribution"},
  };
  for (const Case& c : cases) {
    const Result<Storage> r = c.op();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DeviceOps, StorageOwnedAdoptsTheBufferWithoutCopy) {
  Vec<float> data(1'000'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  const float* before = data.data();
  const auto s = ok(storage_owned(Device::cpu(), std::move(data)));
  const Vec<float>* held = s.get_if<CpuStorage>()->get_if<float>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->data(), before);
  EXPECT_EQ(held->size(), 1'000'000u);
  EXPECT_EQ((*held)[999'999], 999'999.0f);
}

TEST(DeviceOps, StorageOwnedKeepsTheElementType) {
  EXPECT_EQ(ok(storage_owned(Device::cpu(), Vec<uint8_t>{1})).dtype(), DType::U8);
  EXPECT_EQ(ok(storage_owned(Device::cpu(), Vec<int16_t>{1})).dtype(), DType::I16);
  EXPECT_EQ(ok(storage_owned(Device::cpu(), Vec<bf16>{bf16{}})).dtype(), DType::BF16);
  EXPECT_EQ(ok(storage_owned(Device::cpu(), Vec<f8e4m3>{f8e4m3{}})).dtype(), DType::F8E4M3);
}

TEST(DeviceOps, PlaceholderReleasesTheHandedOverStorage) {
  CpuStorage cpu = CpuStorage::from_vec(Vec<float>(1000));
  const Result<CudaStorage> c = storage_from_cpu_storage_owned(CudaDevice(), std::move(cpu));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), kNoCuda);
  // The buffer left the caller's value and was freed by the placeholder.
  EXPECT_EQ(cpu.len(), 0u);

  CpuStorage cpu2 = CpuStorage::from_vec(Vec<uint32_t>(10));
  const Result<MetalStorage> m = storage_from_cpu_storage_owned(MetalDevice(), std::move(cpu2));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), kNoMetal);
  EXPECT_EQ(cpu2.len(), 0u);
}

// ---- Host data ----

TEST(DeviceOps, StorageFromOneF32ValueHasOneElement) {
  const auto s = ok(storage(Device::cpu(), 2.5f));
  EXPECT_EQ(s.dtype(), DType::F32);
  const Vec<float>& v = *s.get_if<CpuStorage>()->get_if<float>();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 2.5f);
}

TEST(DeviceOps, NdArrayShapesAndValues) {
  EXPECT_EQ(*NdArray<double>::shape(1.0), Shape());
  const std::array<uint32_t, 3> arr{4, 5, 6};
  using Arr = NdArray<std::array<uint32_t, 3>>;
  EXPECT_EQ(ok(Arr::shape(arr)), Shape({3}));
  EXPECT_EQ(*Arr::to_cpu_storage(arr).get_if<uint32_t>(), (Vec<uint32_t>{4, 5, 6}));

  const uint8_t raw[] = {9, 8, 7, 6};
  const std::span<const uint8_t> run(raw + 1, 2);
  EXPECT_EQ(*NdArray<std::span<const uint8_t>>::shape(run), Shape({2}));
  EXPECT_EQ(*NdArray<std::span<const uint8_t>>::to_cpu_storage(run).get_if<uint8_t>(),
            (Vec<uint8_t>{8, 7}));

  const std::vector<int64_t> vec{1, -2};
  EXPECT_EQ(*NdArray<std::vector<int64_t>>::shape(vec), Shape({2}));

  const std::vector<std::vector<float>> rows{{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(*NdArray<std::vector<std::vector<float>>>::shape(rows), Shape({2, 3}));
  EXPECT_EQ(*NdArray<std::vector<std::vector<float>>>::to_cpu_storage(rows).get_if<float>(),
            (Vec<float>{1, 2, 3, 4, 5, 6}));
}

TEST(DeviceOps, ListOfRowsShapeChecks) {
  using Rows = std::vector<std::vector<uint32_t>>;
  struct Case {
    Rows rows;
    std::optional<Shape> shape;
    const char* message;
  };
  const Case cases[] = {
      {Rows{{1, 2}, {3}}, std::nullopt, "two elements have different len 2 1"},
      {Rows{{1}, {2}, {3, 4, 5}}, std::nullopt, "two elements have different len 1 3"},
      {Rows{}, std::nullopt, "empty array"},
      {Rows{{}, {}}, Shape({2, 0}), ""},
      {Rows{{7, 8}}, Shape({1, 2}), ""},
  };
  for (const Case& c : cases) {
    const Result<Shape> s = NdArray<Rows>::shape(c.rows);
    if (c.shape) {
      EXPECT_EQ(ok(s), *c.shape);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

// ---- Placeholder storages ----

TEST(DummyBackends, StorageQueriesWithoutErrorResultStopTheProcess) {
  EXPECT_EQ(panic_text([] { (void)CudaStorage().dtype(); }), kCudaPanic);
  EXPECT_EQ(panic_text([] { (void)CudaStorage().device(); }), kCudaPanic);
  EXPECT_EQ(panic_text([] { (void)MetalStorage().dtype(); }), kMetalPanic);
  EXPECT_EQ(panic_text([] { (void)MetalStorage().device(); }), kMetalPanic);
}

TEST(DummyBackends, StorageOperationsGiveTheNotCompiledError) {
  const Layout l = Layout::contiguous({2});
  CudaStorage c;
  EXPECT_EQ(c.try_clone(l).error().message(), kNoCuda);
  EXPECT_EQ(c.unary_impl<Exp>(l).error().message(), kNoCuda);
  EXPECT_EQ(c.binary_impl<Add>(c, l, l).error().message(), kNoCuda);
  EXPECT_EQ(c.const_set(Scalar(1.0f), l).error().message(), kNoCuda);
  EXPECT_EQ(c.copy_strided_src(c, 0, l).error().message(), kNoCuda);
  MetalStorage m;
  EXPECT_EQ(m.try_clone(l).error().message(), kNoMetal);
  EXPECT_EQ(m.reduce_op(ReductionKind::Sum, l, std::vector<std::size_t>{0}).error().message(),
            kNoMetal);
  EXPECT_EQ(m.matmul(m, {1, 1, 1, 1}, l, l).error().message(), kNoMetal);
  EXPECT_EQ(m.copy2d(m, 1, 1, 1, 1, 0, 0).error().message(), kNoMetal);
  EXPECT_EQ(m.copy2d(m, 1, 1, 1, 1, 0, 0).error().kind(), ErrorKind::NoMetalSupport);
}

}  // namespace
}  // namespace tessra_core
