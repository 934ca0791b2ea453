#include "pipeline/loaders/device_mapped_model_loader.h"

#include <gtest/gtest.h>

#include "device_map/unwrap.h"

using namespace corrin_core;
using namespace corrin_core::pipeline;
using corrin_core::testing::unwrap;

namespace {

// Stands in for the quantization package: 4 for a present configuration,
// its "bits" echoed when given, and its error for bits 3.
Result<std::size_t> fake_pack_factor(const std::string& cfg, DType) {
  if (cfg.find("\"bits\":3") != std::string::npos)
    return tl::unexpected(tessra_core::Error::msg(std::string("Unexpected bits in `pack_factor` 3")));
  return std::size_t{4};
}

TEST(QuantizationConfigShimTest, ReadsTheFieldFromObjectsAndOneElementArrays) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> field;
  };
  const std::vector<Case> cases = {
      {"missing key", R"({"hidden_size": 8, "layers": [1, {"quantization_config": 1}]})",
       std::nullopt},
      {"null value", R"({"quantization_config": null})", std::nullopt},
      {"present", R"({"quantization_config": {"bits": 4, "quant_method": "gptq"}, "x": 1})",
       R"({"bits":4,"quant_method":"gptq"})"},
      {"nested key of the same name is not a repeat",
       R"({"quantization_config": {"quantization_config": 1}})", R"({"quantization_config":1})"},
      {"array form", R"([{"bits": 8}])", R"({"bits":8})"},
      {"array form with null", "[null]", std::nullopt},
      {"trailing whitespace", "{}\r\n\t ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuantizationConfigShim shim = unwrap(parse_quantization_config_shim(c.text));
    EXPECT_EQ(shim.quantization_config, c.field);
  }
}

TEST(QuantizationConfigShimTest, RejectsMalformedRecords) {
  struct Case {
    const char* name;
    const char* text;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"repeated key", R"({"quantization_config": null, "quantization_config": {}})",
       "duplicate field `quantization_config`"},
      {"empty array", "[]", "invalid length 0, expected struct QuantizationConfigShim with 1 element"},
      {"number", "5", "expected struct QuantizationConfigShim"},
      {"trailing characters", "{} x", ""},
      {"not json", "{\"quantization_config\": ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_quantization_config_shim(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
  }
}

TEST(QuantConfigPackFactorTest, OneWithoutConfigurationElseThePackagesFactor) {
  EXPECT_EQ(unwrap(get_quant_config_pack_factor(R"({"hidden_size": 8})", DType::BF16, fake_pack_factor)), 1u);
  EXPECT_EQ(unwrap(get_quant_config_pack_factor(R"({"quantization_config": null})", DType::BF16,
                                                fake_pack_factor)),
            1u);
  EXPECT_EQ(unwrap(get_quant_config_pack_factor(R"({"quantization_config": {"bits": 4}})", DType::BF16,
                                                fake_pack_factor)),
            4u);
  auto bad_bits = get_quant_config_pack_factor(R"({"quantization_config": {"bits": 3}})", DType::BF16,
                                               fake_pack_factor);
  ASSERT_FALSE(bad_bits.has_value());
  EXPECT_NE(bad_bits.error().message().find("Unexpected bits in `pack_factor` 3"), std::string::npos);
  EXPECT_FALSE(get_quant_config_pack_factor("{} }", DType::BF16, fake_pack_factor).has_value());
}

// A family with no image or audio tower answers absent without overriding.
class TinyFamily final : public DeviceMappedModelLoader {
 public:
  Result<std::size_t> non_mapped_max_act_size_elems(std::string_view,
                                                    const AutoDeviceMapParams&) const override {
    return std::size_t{1};
  }
  Result<std::size_t> mapped_max_act_size_elems(std::string_view,
                                                const AutoDeviceMapParams&) const override {
    return std::size_t{1};
  }
  Result<std::size_t> non_mapped_size_in_bytes(std::string_view, DType, std::size_t pack,
                                               const MatformerSliceConfig*) const override {
    return 100 / pack;
  }
  Result<std::vector<std::size_t>> layer_sizes_in_bytes(std::string_view, DType, std::size_t pack,
                                                        const MatformerSliceConfig*) const override {
    return std::vector<std::size_t>(2, 40 / pack);
  }
  Result<std::size_t> num_layers(std::string_view) const override { return std::size_t{2}; }
  Result<std::shared_ptr<const ModelConfigLike>> model_config(std::string_view) const override {
    return tl::unexpected(tessra_core::Error::msg(std::string("no shape")));
  }
};

TEST(DeviceMappedModelLoaderTest, SubModelsAbsentByDefaultAndUsableAsMappingEstimates) {
  TinyFamily family;
  EXPECT_FALSE(family.non_mapped_sub_models().has_value());
  const DeviceMappedSizeEstimates& estimates = family;
  EXPECT_EQ(unwrap(estimates.mapped_max_act_size_elems("{}", AutoDeviceMapParams{})), 1u);
  const std::size_t pack = unwrap(get_quant_config_pack_factor(R"({"quantization_config": {}})",
                                                               DType::F16, fake_pack_factor));
  EXPECT_EQ(unwrap(family.layer_sizes_in_bytes("{}", DType::F16, pack, nullptr)),
            (std::vector<std::size_t>{10, 10}));
}

}  // namespace
