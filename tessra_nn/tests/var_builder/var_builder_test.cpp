// The weight builder: full dotted names, derived builders, and the two simple
// backends (tensors in memory, memory-mapped safetensors files written here)
// with their missing-name, wrong-shape and wrong-type errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include "nn_test_util.h"
#include "tessra_core/io/safetensors.h"
#include "tessra_nn/embedding.h"
#include "tessra_nn/var_builder.h"

namespace tessra_nn {
namespace {

using namespace tessra_nn::testing;

VarBuilder map_builder(std::unordered_map<std::string, Tensor> tensors,
                       DType dtype = DType::F32) {
  return VarBuilder::from_backend(std::make_unique<TensorMapBackend>(std::move(tensors)), dtype,
                                  Device::cpu());
}

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("tessra_nn_vb_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(VarBuilderPath, PrefixSegmentsJoinWithDots) {
  const VarBuilder root = map_builder({});
  EXPECT_EQ(root.path("weight"), "weight");
  EXPECT_EQ(root.push_prefix("a").push_prefix(3).path("weight"), "a.3.weight");
  EXPECT_EQ(root.push_prefix("a").push_prefix(std::size_t{7}).path("bias"), "a.7.bias");
  EXPECT_EQ(root.push_prefix("a").push_prefix(-1).path("weight"), "a.-1.weight");
  EXPECT_EQ(root.push_prefix("a").push_prefix("").path("weight"), "a..weight");
  // set_prefix makes one segment, dots and all, replacing the old prefix.
  EXPECT_EQ(root.push_prefix("z").set_prefix("x.y").path("weight"), "x.y.weight");
  // Deriving leaves the parent unchanged.
  const VarBuilder child = root.push_prefix("model");
  (void)child.push_prefix("layers");
  EXPECT_EQ(child.path("w"), "model.w");
}

TEST(VarBuilderMap, DeliversCheckedConvertedTensors) {
  const Tensor w = tensor<float>({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, Shape{2, 3});
  const Tensor s = tensor<float>({2.5f}, Shape());
  const VarBuilder vb = map_builder({{"model.w", w}, {"model.s", s}}, DType::F16);
  const VarBuilder model = vb.push_prefix("model");

  const Tensor got = ok(model.get(Shape{2, 3}, "w"));
  EXPECT_EQ(got.dtype(), DType::F16);
  EXPECT_EQ(values(got), values(w));
  EXPECT_EQ(ok(model.get_with_hints_dtype(Shape{2, 3}, "w", Init(), DType::F64)).dtype(),
            DType::F64);
  // The empty shape asks for a scalar.
  EXPECT_EQ(ok(model.get(Shape(), "s")).rank(), 0u);
  // Unchecked: any shape.
  EXPECT_EQ(ok(model.get_unchecked_dtype("w", DType::F32)).dims(),
            (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(model.contains_tensor("w"));
  EXPECT_FALSE(model.contains_tensor("model.w"));
  EXPECT_FALSE(vb.contains_tensor("w"));
}

TEST(VarBuilderMap, Errors) {
  const Tensor w = tensor<float>({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, Shape{2, 3});
  const VarBuilder vb = map_builder({{"m.w", w}, {"m.s", tensor<float>({1.0f}, Shape{1})}});
  const VarBuilder m = vb.push_prefix("m");

  struct Case {
    const char* what;
    tessra_core::Result<Tensor> result;
    tessra_core::ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing name", m.get(Shape{2, 3}, "absent"), tessra_core::ErrorKind::TensorNotFound,
       "cannot find tensor m.absent"},
      {"missing unchecked", m.get_unchecked_dtype("absent", DType::F32),
       tessra_core::ErrorKind::TensorNotFound, "cannot find tensor m.absent"},
      {"wrong shape", m.get(Shape{3, 2}, "w"), tessra_core::ErrorKind::UnexpectedShape,
       "shape mismatch for m.w, expected: [3, 2], got: [2, 3]"},
      {"scalar asked, vector stored", m.get(Shape(), "s"), tessra_core::ErrorKind::UnexpectedShape,
       "shape mismatch for m.s, expected: [], got: [1]"},
      {"wrong dtype", m.get_with_hints_dtype(Shape{2, 3}, "w", Init(), DType::F4),
       tessra_core::ErrorKind::UnsupportedDTypeForOp, "unsupported dtype F4 for op to_dtype"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(err(c.result).kind(), c.kind);
    EXPECT_EQ(err(c.result).message(), c.message);
  }
  // The shape is checked before the device: an unreachable device is only
  // reported for a tensor of the right shape.
  const VarBuilder on_gpu = m.set_device(Device::cuda());
  EXPECT_EQ(err(on_gpu.get(Shape{3, 2}, "w")).kind(), tessra_core::ErrorKind::UnexpectedShape);
  EXPECT_EQ(err(on_gpu.get(Shape{2, 3}, "w")).kind(), tessra_core::ErrorKind::NoCudaSupport);
}

TEST(VarBuilderDerived, DeviceAndDtypeApplyOnlyDownwards) {
  const VarBuilder root = map_builder({{"a.w", tensor<float>({1.0f}, Shape{1})}});
  const VarBuilder a = root.push_prefix("a");
  const VarBuilder a16 = a.set_dtype(DType::F16);
  const VarBuilder sibling = root.push_prefix("a");
  EXPECT_EQ(a16.dtype, DType::F16);
  EXPECT_EQ(ok(a16.get(Shape{1}, "w")).dtype(), DType::F16);
  EXPECT_EQ(a.dtype, DType::F32);
  EXPECT_EQ(root.dtype, DType::F32);
  EXPECT_EQ(ok(sibling.get(Shape{1}, "w")).dtype(), DType::F32);
  EXPECT_EQ(a16.path("w"), "a.w");

  const VarBuilder gpu = a.set_device(Device::cuda());
  EXPECT_EQ(gpu.device(), Device::cuda());
  EXPECT_EQ(a.device(), Device::cpu());
  EXPECT_EQ(gpu.dtype, DType::F32);
}

TEST(VarBuilderFiles, LoadsConvertsThenChecksTheShape) {
  TempDir dir;
  const auto file = dir.path() / "model.safetensors";
  const Tensor w16 = ok(tensor<float>({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, Shape{2, 3})
                            .to_dtype(DType::F16));
  const Tensor b = tensor<float>({0.5f, -0.5f}, Shape{2});
  const std::vector<std::pair<std::string, Tensor>> entries = {{"layer.weight", w16},
                                                               {"layer.bias", b}};
  ASSERT_TRUE(tessra_core::save_safetensors(entries, std::nullopt, file));

  const std::vector<std::filesystem::path> paths = {file};
  const VarBuilder vb = ok(VarBuilder::from_mmaped_safetensors(paths, DType::F32, Device::cpu()));
  const VarBuilder layer = vb.push_prefix("layer");

  const Tensor w = ok(layer.get(Shape{2, 3}, "weight"));
  EXPECT_EQ(w.dtype(), DType::F32);
  EXPECT_EQ(values(w), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ok(layer.get_unchecked_dtype("bias", DType::F64)).dtype(), DType::F64);
  EXPECT_TRUE(layer.contains_tensor("bias"));
  EXPECT_FALSE(layer.contains_tensor("gamma"));

  // Stored as F16, asked in F32 with a wrong shape: the shape message comes
  // after the conversion, naming the converted tensor's shape.
  auto wrong = layer.get(Shape{3, 2}, "weight");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(err(wrong).message(), "shape mismatch for layer.weight, expected: [3, 2], got: [2, 3]");
  auto missing = layer.get(Shape{2}, "gamma");
  ASSERT_FALSE(missing);
  EXPECT_EQ(err(missing).message(), "cannot find tensor layer.gamma");
  auto bad_type = layer.get_with_hints_dtype(Shape{2}, "bias", Init(), DType::F6E2M3);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(err(bad_type).message(), "unsupported dtype F6E2M3 for op to_dtype");
}

TEST(VarBuilderFiles, StoredTypeWithoutTensorTypeFailsUnchanged) {
  // A file holding a BOOL tensor, which no tensor element type represents.
  TempDir dir;
  const auto file = dir.path() / "bool.safetensors";
  std::string header = R"({"flags":{"dtype":"BOOL","shape":[2],"data_offsets":[0,2]}})";
  while (header.size() % 8 != 0) header += ' ';
  {
    std::ofstream out(file, std::ios::binary);
    const uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xFF));
    out << header;
    out.put(1);
    out.put(0);
  }
  const std::vector<std::filesystem::path> paths = {file};
  const VarBuilder vb = ok(VarBuilder::from_mmaped_safetensors(paths, DType::F32, Device::cpu()));
  EXPECT_TRUE(vb.contains_tensor("flags"));
  auto r = vb.get(Shape{2}, "flags");
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r).message(), "unsupported safetensor dtype BOOL");
}

TEST(VarBuilderFiles, UnreadableFileGivesNoBuilder) {
  TempDir dir;
  const std::vector<std::filesystem::path> paths = {dir.path() / "absent.safetensors"};
  auto r = VarBuilder::from_mmaped_safetensors(paths, DType::F32, Device::cpu());
  ASSERT_FALSE(r);
  EXPECT_NE(err(r).message().find("absent.safetensors"), std::string::npos) << err(r).message();
}

// A backend with a hint type of its own, recording what each call received.
struct RecordingBackend {
  using Hints = int;  // default 0
  struct Call {
    std::string name;
    Shape shape;
    int hint;
    DType dtype;
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

  Result<Tensor> get(const Shape& shape, std::string_view name, const int& hint, DType dtype,
                     Device) const {
    calls->push_back({std::string(name), shape, hint, dtype});
    return Tensor::zeros(shape, dtype, Device::cpu());
  }
  Result<Tensor> get_unchecked(std::string_view name, DType dtype, Device) const {
    calls->push_back({std::string(name), Shape(), -1, dtype});
    return Tensor::zeros(Shape{1}, dtype, Device::cpu());
  }
  bool contains_tensor(std::string_view name) const { return name == "x.present"; }
};

TEST(VarBuilderGeneric, HandsFullNamesHintsAndTypesToTheBackend) {
  RecordingBackend backend;
  auto calls = backend.calls;
  const auto vb = VarBuilderArgs<RecordingBackend>::new_with_args(std::move(backend), DType::BF16,
                                                                  Device::cpu());
  const auto x = vb.push_prefix("x");
  ASSERT_TRUE(x.get(Shape{2, 2}, "w"));
  ASSERT_TRUE(x.get_with_hints_dtype(Shape{3}, "b", 7, DType::F32));
  ASSERT_TRUE(x.set_dtype(DType::F64).get_unchecked_dtype("u", DType::U8));
  EXPECT_TRUE(x.contains_tensor("present"));
  EXPECT_FALSE(vb.contains_tensor("present"));
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].name, "x.w");
  EXPECT_EQ((*calls)[0].shape, (Shape{2, 2}));
  EXPECT_EQ((*calls)[0].hint, 0);
  EXPECT_EQ((*calls)[0].dtype, DType::BF16);
  EXPECT_EQ((*calls)[1].name, "x.b");
  EXPECT_EQ((*calls)[1].hint, 7);
  EXPECT_EQ((*calls)[1].dtype, DType::F32);
  EXPECT_EQ((*calls)[2].name, "x.u");
  EXPECT_EQ((*calls)[2].dtype, DType::U8);
}

TEST(EmbeddingBuilder, RequestsTheTableThroughTheBuilder) {
  const Tensor table = tensor(pseudo_random(40, -1.0f, 1.0f), Shape{10, 4});
  const VarBuilder vb = map_builder({{"emb.weight", table}});
  const Embedding e = ok(embedding(10, 4, vb.push_prefix("emb")));
  EXPECT_EQ(e.hidden_size(), 4u);
  EXPECT_EQ(values(e.embeddings()), values(table));

  // The request carries the normal hint and the builder's element type.
  class HintRecorder final : public SimpleBackend {
   public:
    explicit HintRecorder(std::shared_ptr<Init> seen) : seen_(std::move(seen)) {}
    Result<Tensor> get(const Shape& shape, std::string_view, const Init& hint, DType dtype,
                       Device device) const override {
      *seen_ = hint;
      return Tensor::zeros(shape, dtype, device);
    }
    Result<Tensor> get_unchecked(std::string_view name, DType, Device) const override {
      return tl::unexpected(Error::tensor_not_found(std::string(name)));
    }
    bool contains_tensor(std::string_view) const override { return false; }

   private:
    std::shared_ptr<Init> seen_;
  };
  auto seen = std::make_shared<Init>();
  const VarBuilder recording =
      VarBuilder::from_backend(std::make_unique<HintRecorder>(seen), DType::BF16, Device::cpu());
  const Embedding made = ok(embedding(3, 2, recording));
  EXPECT_EQ(*seen, Init(Init::Normal{0.0, 1.0}));
  EXPECT_EQ(made.embeddings().dtype(), DType::BF16);

  auto wrong = embedding(4, 10, vb.push_prefix("emb"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(err(wrong).message(), "shape mismatch for emb.weight, expected: [4, 10], got: [10, 4]");
  EXPECT_EQ(err(embedding(10, 4, vb)).message(), "cannot find tensor weight");
}

}  // namespace
}  // namespace tessra_nn
