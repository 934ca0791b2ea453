#include "tessra_core/dtype.h"

#include <gtest/gtest.h>

#include <string>

#include "tessra_core/result.h"

namespace tessra_core {
namespace {

struct DTypeRow {
  DType dtype;
  int index;
  const char* name;
  const char* text;
  std::size_t size;
  bool is_int;
  bool is_float;
  bool storage_only;
};

const DTypeRow kRows[] = {
    {DType::U8, 0, "U8", "u8", 1, true, false, false},
    {DType::U32, 1, "U32", "u32", 4, true, false, false},
    {DType::I16, 2, "I16", "i16", 2, true, false, false},
    {DType::I32, 3, "I32", "i32", 4, true, false, false},
    {DType::I64, 4, "I64", "i64", 8, true, false, false},
    {DType::BF16, 5, "BF16", "bf16", 2, false, true, false},
    {DType::F16, 6, "F16", "f16", 2, false, true, false},
    {DType::F32, 7, "F32", "f32", 4, false, true, false},
    {DType::F64, 8, "F64", "f64", 8, false, true, false},
    {DType::F8E4M3, 9, "F8E4M3", "f8e4m3", 1, false, true, false},
    {DType::F6E2M3, 10, "F6E2M3", "f6e2m3", 0, false, false, true},
    {DType::F6E3M2, 11, "F6E3M2", "f6e3m2", 0, false, false, true},
    {DType::F4, 12, "F4", "f4", 0, false, false, true},
    {DType::F8E8M0, 13, "F8E8M0", "f8e8m0", 1, false, false, true},
};

TEST(DType, NamesSizesAndKindsOfEveryVariant) {
  static_assert(sizeof(DType) == 1);
  ASSERT_EQ(std::size(kRows), kDTypeCount);
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<int>(r.dtype), r.index);
    EXPECT_EQ(to_string(r.dtype), r.name);
    EXPECT_EQ(text_name(r.dtype), r.text);
    EXPECT_EQ(byte_size(r.dtype), r.size);
    EXPECT_EQ(is_int(r.dtype), r.is_int);
    EXPECT_EQ(is_float(r.dtype), r.is_float);
    EXPECT_EQ(is_storage_only(r.dtype), r.storage_only);
  }
}

TEST(DType, ByteCountOfPackedTypesIsZeroAndOfE8M0IsTheElementCount) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    EXPECT_EQ(n * byte_size(DType::F4), 0u);
    EXPECT_EQ(n * byte_size(DType::F6E2M3), 0u);
    EXPECT_EQ(n * byte_size(DType::F6E3M2), 0u);
    EXPECT_EQ(n * byte_size(DType::F8E8M0), n);
  }
}

TEST(DType, ValueOutsideTheEnumerationIsABrokenInvariant) {
  const auto bad = static_cast<DType>(14);
  try {
    (void)to_string(bad);
    FAIL() << "expected Panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "invalid DType value 14");
  }
  EXPECT_THROW((void)byte_size(bad), Panic);
  EXPECT_THROW((void)text_name(bad), Panic);
}

}  // namespace
}  // namespace tessra_core
