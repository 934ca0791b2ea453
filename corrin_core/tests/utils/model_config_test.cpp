#include "utils/model_config.h"

#include <gtest/gtest.h>

#include "gguf/gguf_files.h"

namespace corrin_core::utils {
namespace {

using corrin_test::error_text;
using corrin_test::unwrap;
using tessra_core::GgmlDType;
namespace files = corrin_test::gguf_files;

// A stand-in model type that records what it was built from.
struct FakeModel {
  gguf::GGUFArchitecture arch;
  std::size_t mapping_layers;
  AttentionImplementation attention;
  DType dtype;

  static Result<FakeModel> from_gguf(gguf::Content content, const Device&,
                                     std::unique_ptr<DeviceMapper> mapper,
                                     AttentionImplementation attention, DType dtype) {
    if (!content.has_tensor("token_embd.weight"))
      return tl::unexpected(Error::msg("no embedding"));
    return FakeModel{content.architecture(), mapper->num_device_mapping_layers(), attention, dtype};
  }
};
static_assert(FromGGUF<FakeModel>);

class ModelConfigTest : public corrin_test::TempDirTest {
 protected:
  Config<ParamsGGUF> config(bool with_tensors) {
    std::vector<uint8_t> bytes =
        with_tensors ? files::qwen2_file(files::kTiny, files::all(GgmlDType::F16), false)
                     : files::metadata_file({{"general.architecture", tessra_core::gguf_file::Value("phi3")}});
    auto content = unwrap(files::open_files(dir_, {bytes}));
    return Config<ParamsGGUF>{ParamsGGUF{std::move(content), Device::cpu(),
                                         std::make_unique<DummyDeviceMapper>(Device::cpu()),
                                         AttentionImplementation::Eager, DType::BF16},
                              nullptr};
  }
};

TEST_F(ModelConfigTest, PlainParamsBuildThePlainModel) {
  auto params = ModelParams<ParamsGGUF>::from_config(config(true));
  ASSERT_TRUE(std::holds_alternative<ModelParams<ParamsGGUF>::Plain>(params.value));
  auto model = unwrap(plain_model_from<FakeModel>(std::move(params)));
  EXPECT_EQ(model.arch, gguf::GGUFArchitecture::Qwen2);
  EXPECT_EQ(model.mapping_layers, 1u);
  EXPECT_EQ(model.dtype, DType::BF16);
  // The constructor's error comes back unchanged.
  EXPECT_EQ(error_text(try_into_model<FakeModel>(config(false))), "no embedding");
}

TEST_F(ModelConfigTest, MispairedParamsAreInternalErrors) {
  ModelParams<ParamsGGUF> adapted{ModelParams<ParamsGGUF>::WithAdapter{config(true)}};
  EXPECT_EQ(error_text(plain_model_from<FakeModel>(std::move(adapted))),
            "`Config` should be GGUF Quantized");
  auto plain = ModelParams<ParamsGGUF>::from_config(config(true));
  EXPECT_EQ(error_text(adapted_config_from(std::move(plain))),
            "`Config` should be GGUF Quantized with an Adapter");
}

}  // namespace
}  // namespace corrin_core::utils
