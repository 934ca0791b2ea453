#include "corrin_quant/isq_type.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace corrin_quant {
namespace {

using testing::err;
using testing::ok;
using tessra_core::GgmlDType;

constexpr std::string_view kAllNames =
    "`Q4_0`, `Q4_1`, `Q5_0`, `Q5_1`, `Q8_0`, `Q8_1`, `Q2K`, `Q3K`, `Q4K`, `Q5K`, `Q6K`, `Q8K`, "
    "`HQQ8`, `HQQ4`, `F8E4M3`, `AFQ8`, `AFQ6`, `AFQ4`, `AFQ3`, `AFQ2`, `F8Q8`, `MXFP4`";

TEST(IsqType, EveryMemberNameAndIndexReadsBackAsItself) {
  const std::vector<std::string_view> display = {
      "q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q8_1", "q2k",  "q3k",  "q4k", "q5k",  "q6k",
      "q8k",  "hqq8", "hqq4", "fp8",  "afq8", "afq6", "afq4", "afq3", "afq2", "f8q8", "mxfp4"};
  for (std::size_t i = 0; i < kIsqTypeCount; ++i) {
    const auto t = static_cast<IsqType>(i);
    EXPECT_EQ(to_string(t), display[i]);
    EXPECT_EQ(ok(isq_type_from_name(member_name(t))), t) << member_name(t);
    const std::string name(member_name(t));
    const std::vector<uint8_t> bytes(name.begin(), name.end());
    EXPECT_EQ(ok(isq_type_from_bytes(bytes)), t);
    EXPECT_EQ(ok(isq_type_from_index(i)), t);
  }
  // The display name differs from the configuration spelling for F8E4M3.
  EXPECT_EQ(to_string(IsqType::F8E4M3), "fp8");
  EXPECT_EQ(ok(isq_type_from_name("F8E4M3")), IsqType::F8E4M3);
}

TEST(IsqType, ParseErrorsUseTheReadersTexts) {
  struct Case {
    tessra_core::Result<IsqType> result;
    std::string expected;
  };
  const std::vector<uint8_t> bad_utf8 = {'Q', 0xFF};
  const std::vector<Case> cases = {
      {isq_type_from_name("q4k"),
       "unknown variant `q4k`, expected one of " + std::string(kAllNames)},
      {isq_type_from_name("Q4k"),
       "unknown variant `Q4k`, expected one of " + std::string(kAllNames)},
      {isq_type_from_name(""), "unknown variant ``, expected one of " + std::string(kAllNames)},
      {isq_type_from_bytes(bad_utf8),
       "unknown variant `Q\xEF\xBF\xBD`, expected one of " + std::string(kAllNames)},
      {isq_type_from_index(22), "invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {tl::unexpected(isq_type_invalid_type("integer `8`")),
       "invalid type: integer `8`, expected variant identifier"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.expected;
    EXPECT_EQ(err(c.result).message(), c.expected);
  }
}

TEST(IsqType, ListsReadInOrderAndStopAtTheFirstBadName) {
  const std::vector<std::string_view> good = {"Q4K", "Q8_0"};
  EXPECT_EQ(ok(isq_types_from_names(good)), (std::vector<IsqType>{IsqType::Q4K, IsqType::Q8_0}));
  const std::vector<std::string_view> bad = {"Q4K", "q4k", "nope"};
  const auto r = isq_types_from_names(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(err(r).message().find("`q4k`"), std::string::npos);
}

TEST(IsqType, GgmlMapping) {
  for (std::size_t i = 0; i < 12; ++i) {
    const auto t = static_cast<IsqType>(i);
    const auto g = ggml_dtype(t);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(tessra_core::to_string(*g), member_name(t));
    EXPECT_EQ(ok(isq_type_try_from(*g)), t);
  }
  for (std::size_t i = 12; i < kIsqTypeCount; ++i) {
    EXPECT_FALSE(ggml_dtype(static_cast<IsqType>(i)).has_value());
  }
  for (GgmlDType g : {GgmlDType::F32, GgmlDType::F16, GgmlDType::BF16}) {
    const auto r = isq_type_try_from(g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(err(r).message(), "Expected valid GGML ISQ type.");
  }
}

TEST(IsqType, PackFactors) {
  using tessra_core::DType;
  struct Case {
    IsqType t;
    DType source;
    std::size_t factor;
  };
  const std::vector<Case> cases = {
      {IsqType::Q4_0, DType::F32, 8}, {IsqType::Q4K, DType::F32, 8},
      {IsqType::Q8_0, DType::F32, 4}, {IsqType::Q8K, DType::F32, 4},
      {IsqType::F8Q8, DType::F32, 4}, {IsqType::Q6K, DType::F32, 5},
      {IsqType::Q2K, DType::F32, 13}, {IsqType::Q4_0, DType::BF16, 4},
      {IsqType::Q4K, DType::BF16, 4}, {IsqType::Q8_0, DType::BF16, 2},
      {IsqType::HQQ4, DType::F32, 4}, {IsqType::HQQ4, DType::U8, 4},
      {IsqType::HQQ8, DType::BF16, 2}, {IsqType::F8E4M3, DType::F64, 2},
      {IsqType::MXFP4, DType::F16, 3}, {IsqType::AFQ2, DType::F32, 13},
      {IsqType::Q4K, DType::F4, 0},   {IsqType::Q4_1, DType::F64, 13},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_factor(c.t, c.source), c.factor)
        << member_name(c.t) << " from " << tessra_core::to_string(c.source);
  }
}

TEST(IsqBits, ExpandsToCandidatesInPreferenceOrder) {
  EXPECT_EQ(expand(IsqBits::Two), (std::vector<IsqType>{IsqType::Q2K, IsqType::AFQ2}));
  EXPECT_EQ(expand(IsqBits::Three), (std::vector<IsqType>{IsqType::Q3K, IsqType::AFQ3}));
  EXPECT_EQ(expand(IsqBits::Four), (std::vector<IsqType>{IsqType::Q4K, IsqType::AFQ4}));
  EXPECT_EQ(expand(IsqBits::Five), (std::vector<IsqType>{IsqType::Q5K}));
  EXPECT_EQ(expand(IsqBits::Six), (std::vector<IsqType>{IsqType::Q6K, IsqType::AFQ6}));
  EXPECT_EQ(expand(IsqBits::Eight), (std::vector<IsqType>{IsqType::Q8_0, IsqType::AFQ8}));
  EXPECT_EQ(isq_bits_from_text("5"), IsqBits::Five);
  EXPECT_FALSE(isq_bits_from_text("7").has_value());
  EXPECT_FALSE(isq_bits_from_text("44").has_value());
}

}  // namespace
}  // namespace corrin_quant
