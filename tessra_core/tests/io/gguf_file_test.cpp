#include "tessra_core/io/gguf_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "tessra_core/io/mmap.h"
#include "unwrap.h"

namespace tessra_core::gguf_file {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t k2p30 = uint64_t{1} << 30;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

std::string read_error(const std::vector<uint8_t>& file) {
  auto r = Content::read(std::span<const uint8_t>(file));
  if (r) return "<read succeeded>";
  return r.error().message();
}

Content read_ok(const std::vector<uint8_t>& file) {
  return ok(Content::read(std::span<const uint8_t>(file)));
}

std::vector<uint8_t> encoded(uint32_t version, const std::function<void(GgufBytes&)>& fill) {
  GgufBytes b(version);
  fill(b);
  return b.take();
}

std::size_t tensor_bytes(GgmlDType t, std::size_t n_elems) {
  return n_elems / block_size(t) * block_bytes(t);
}

// ---------------------------------------------------------------------------
// Enumerations and their codes

TEST(GgufMagic, AcceptsBothByteOrdersAndNamesOthers) {
  EXPECT_EQ(ok(magic_try_from(0x46554747)), Magic::Gguf);
  EXPECT_EQ(ok(magic_try_from(0x47475546)), Magic::Gguf);
  EXPECT_EQ(magic_try_from(0x58554747).error().message(), "unknown magic 0x58554747");
  EXPECT_EQ(magic_try_from(0).error().message(), "unknown magic 0x00000000");
  EXPECT_EQ(magic_try_from(0xABC).error().message(), "unknown magic 0x00000abc");
  EXPECT_EQ(to_string(Magic::Gguf), "Gguf");
}

TEST(GgufValueType, CodeTableAndSmallestSizes) {
  struct Row {
    uint32_t code;
    ValueType type;
    uint64_t min_v1, min_v2;
  };
  const Row rows[] = {
      {0, ValueType::U8, 1, 1},     {1, ValueType::I8, 1, 1},   {2, ValueType::U16, 2, 2},
      {3, ValueType::I16, 2, 2},    {4, ValueType::U32, 4, 4},  {5, ValueType::I32, 4, 4},
      {6, ValueType::F32, 4, 4},    {7, ValueType::Bool, 1, 1}, {8, ValueType::String, 4, 8},
      {9, ValueType::Array, 8, 12}, {10, ValueType::U64, 8, 8}, {11, ValueType::I64, 8, 8},
      {12, ValueType::F64, 8, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(ok(value_type_from_u32(r.code)), r.type);
    EXPECT_EQ(value_type_code(r.type), r.code);
    EXPECT_EQ(min_disk_size(r.type, GgufVersion::V1), r.min_v1);
    EXPECT_EQ(min_disk_size(r.type, GgufVersion::V2), r.min_v2);
    EXPECT_EQ(min_disk_size(r.type, GgufVersion::V3), r.min_v2);
  }
  EXPECT_EQ(value_type_from_u32(13).error().message(), "unrecognized value-type 0x00000d");
  EXPECT_EQ(value_type_from_u32(0x1234).error().message(), "unrecognized value-type 0x001234");
  EXPECT_EQ(value_type_from_u32(0xDEADBEEF).error().message(),
            "unrecognized value-type 0xdeadbeef");
  EXPECT_EQ(to_string(ValueType::String), "String");
  EXPECT_EQ(to_string(GgufVersion::V2), "V2");
}

// ---------------------------------------------------------------------------
// Value: debug text and typed accessors

TEST(GgufValue, DebugText) {
  const std::pair<Value, std::string> cases[] = {
      {Value(uint32_t{7}), "U32(7)"},
      {Value(uint8_t{255}), "U8(255)"},
      {Value(int8_t{-5}), "I8(-5)"},
      {Value(int16_t{-300}), "I16(-300)"},
      {Value(uint64_t{18446744073709551615u}), "U64(18446744073709551615)"},
      {Value(int64_t{-9}), "I64(-9)"},
      {Value(0.5f), "F32(0.5)"},
      {Value(1.0), "F64(1.0)"},
      {Value(-0.0), "F64(-0.0)"},
      {Value(0.1f), "F32(0.1)"},
      {Value(123456.0), "F64(123456.0)"},
      {Value(1e-7f), "F32(1e-7)"},
      {Value(1.5e16), "F64(1.5e16)"},
      {Value(std::nan("")), "F64(NaN)"},
      {Value(-std::numeric_limits<float>::infinity()), "F32(-inf)"},
      {Value(true), "Bool(true)"},
      {Value(false), "Bool(false)"},
      {Value("a\"b\n"), "String(\"a\\\"b\\n\")"},
      {Value(Value::Array{}), "Array([])"},
      {Value(Value::Array{Value(uint8_t{1}), Value(uint8_t{2})}), "Array([U8(1), U8(2)])"},
      {Value(Value::Array{Value(Value::Array{Value("x")})}), "Array([Array([String(\"x\")])])"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(debug_text(v), text);
}

TEST(GgufValue, AccessorsAcceptOnlyTheirKinds) {
  const Value u8(uint8_t{3}), u16(uint16_t{4}), u32(uint32_t{5}), u64(uint64_t{5}),
      i32(int32_t{-1}), i8(int8_t{1}), f32(0.25f), f64(0.25), yes(true), no(false), str("hi"),
      arr(Value::Array{Value(uint8_t{9})});

  EXPECT_EQ(ok(u32.to_u32()), 5u);
  EXPECT_EQ(ok(i32.to_i32()), -1);
  EXPECT_EQ(ok(f32.to_f32()), 0.25f);
  EXPECT_EQ(ok(str.to_string()), "hi");
  ASSERT_EQ(ok(arr.to_vec()).size(), 1u);
  EXPECT_EQ(ok(arr.to_vec())[0], Value(uint8_t{9}));

  // to_u64 widens the unsigned kinds and Bool.
  EXPECT_EQ(ok(u8.to_u64()), 3u);
  EXPECT_EQ(ok(u16.to_u64()), 4u);
  EXPECT_EQ(ok(u32.to_u64()), 5u);
  EXPECT_EQ(ok(u64.to_u64()), 5u);
  EXPECT_EQ(ok(yes.to_u64()), 1u);
  EXPECT_EQ(ok(no.to_u64()), 0u);

  // No conversion between signed and unsigned or integer and float.
  const std::pair<Result<uint64_t>, std::string> u64_refusals[] = {
      {i32.to_u64(), "not a u64 or upcastable to u64 I32(-1)"},
      {i8.to_u64(), "not a u64 or upcastable to u64 I8(1)"},
      {f64.to_u64(), "not a u64 or upcastable to u64 F64(0.25)"},
      {str.to_u64(), "not a u64 or upcastable to u64 String(\"hi\")"},
  };
  for (const auto& [r, msg] : u64_refusals) EXPECT_EQ(r.error().message(), msg);

  EXPECT_EQ(u64.to_u32().error().message(), "not a u32 U64(5)");
  EXPECT_EQ(u8.to_u32().error().message(), "not a u32 U8(3)");
  EXPECT_EQ(u32.to_i32().error().message(), "not a i32 U32(5)");
  EXPECT_EQ(f64.to_f32().error().message(), "not a f32 F64(0.25)");
  EXPECT_EQ(u32.to_string().error().message(), "not a string U32(5)");
  EXPECT_EQ(str.to_vec().error().message(), "not a vec String(\"hi\")");
  EXPECT_EQ(arr.to_string().error().message(), "not a string Array([U8(9)])");
}

// ---------------------------------------------------------------------------
// Well-formed files read back exactly

struct TensorSpec {
  std::string name;
  GgmlDType dtype;
  std::vector<uint64_t> file_dims;  // innermost first
};

class GgufRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GgufRoundTrip, EveryValueTypeAndSeveralTensorTypes) {
  const uint32_t version = GetParam();
  const std::vector<std::pair<std::string, Value>> metadata = {
      {"general.architecture", Value("llama")},
      {"u8", Value(uint8_t{200})},
      {"i8", Value(int8_t{-128})},
      {"u16", Value(uint16_t{65535})},
      {"i16", Value(int16_t{-30000})},
      {"u32", Value(uint32_t{4000000000u})},
      {"i32", Value(int32_t{-2000000000})},
      {"u64", Value(uint64_t{(uint64_t{1} << 63) + 5})},
      {"i64", Value(int64_t{-(int64_t{1} << 62)})},
      {"f32", Value(0.1f)},
      {"f64", Value(-1.25e300)},
      {"bool.true", Value(true)},
      {"bool.false", Value(false)},
      {"string", Value("h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93")},
      {"string.empty", Value("")},
      {"array.u8", Value(Value::Array{Value(uint8_t{1}), Value(uint8_t{2}), Value(uint8_t{3})})},
      {"array.i32", Value(Value::Array{Value(int32_t{-1}), Value(int32_t{7})})},
      {"array.f64", Value(Value::Array{Value(0.5), Value(-2.0)})},
      {"array.bool", Value(Value::Array{Value(true), Value(false)})},
      {"array.string", Value(Value::Array{Value("a"), Value("bc"), Value("")})},
      {"array.empty", Value(Value::Array{})},
      {"array.nested",
       Value(Value::Array{Value(Value::Array{Value(uint32_t{1}), Value(uint32_t{2})}),
                          Value(Value::Array{Value(uint32_t{3})}), Value(Value::Array{})})},
  };
  const std::vector<TensorSpec> tensors = {
      {"token_embd.weight", GgmlDType::F32, {3, 2}},
      {"f16", GgmlDType::F16, {8}},
      {"bf16", GgmlDType::BF16, {4, 1, 2}},
      {"q4_0", GgmlDType::Q4_0, {32, 2}},
      {"q8_0", GgmlDType::Q8_0, {64}},
      {"q4k", GgmlDType::Q4K, {256, 2}},
      {"q6k", GgmlDType::Q6K, {256, 1, 1, 1}},
      {"scalar", GgmlDType::F32, {}},
  };

  GgufWriter w(version);
  for (const auto& [k, v] : metadata) w.kv(k, v);
  std::vector<std::vector<uint8_t>> data;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    std::size_t n = 1;
    for (uint64_t d : tensors[i].file_dims) n *= d;
    data.push_back(pattern_bytes(tensor_bytes(tensors[i].dtype, n), static_cast<uint8_t>(i)));
    w.tensor(tensors[i].name, tensors[i].dtype, tensors[i].file_dims, data.back());
  }
  const std::vector<uint8_t> file = w.bytes();

  ByteReader reader{std::span<const uint8_t>(file)};
  auto content = ok(Content::read(reader));
  EXPECT_EQ(reader.position(), w.layout().directory_end);
  EXPECT_EQ(content.version, static_cast<GgufVersion>(version - 1));

  ASSERT_EQ(content.metadata.size(), metadata.size());
  for (const auto& [k, v] : metadata) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(content.metadata.contains(k));
    EXPECT_EQ(content.metadata.at(k), v) << debug_text(content.metadata.at(k));
  }

  EXPECT_EQ(content.data_offset, w.layout().data_start);
  EXPECT_EQ(content.data_offset % 32, 0u);
  ASSERT_EQ(content.tensor_infos.size(), tensors.size());
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    SCOPED_TRACE(tensors[i].name);
    const TensorInfo& info = content.tensor_infos.at(tensors[i].name);
    EXPECT_EQ(info.dtype, tensors[i].dtype);
    std::vector<std::size_t> outer_first(tensors[i].file_dims.rbegin(),
                                         tensors[i].file_dims.rend());
    EXPECT_EQ(info.shape, Shape(outer_first));
    EXPECT_EQ(info.offset, w.layout().tensor_offsets[i]);
    EXPECT_EQ(info.offset % 32, 0u);
    auto bytes = ok(info.bytes(file, content.data_offset));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), data[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, GgufRoundTrip, ::testing::Values(1u, 2u, 3u));

TEST(GgufRead, HeaderOnlyFilesPlaceDataAt32) {
  auto v3 = GgufWriter(3).bytes();
  ASSERT_EQ(v3.size(), 24u);
  Content c3 = read_ok(v3);
  EXPECT_EQ(c3.version, GgufVersion::V3);
  EXPECT_TRUE(c3.metadata.empty());
  EXPECT_TRUE(c3.tensor_infos.empty());
  EXPECT_EQ(c3.data_offset, 32u);

  auto v1 = GgufWriter(1).bytes();
  ASSERT_EQ(v1.size(), 16u);
  Content c1 = read_ok(v1);
  EXPECT_EQ(c1.version, GgufVersion::V1);
  EXPECT_EQ(c1.data_offset, 32u);

  EXPECT_EQ(read_ok(GgufWriter(2).bytes()).version, GgufVersion::V2);
}

TEST(GgufRead, ByteSwappedMagicIsAcceptedButFieldsStayLittleEndian) {
  auto file = GgufWriter(3).magic(0x47475546).bytes();
  EXPECT_EQ(read_ok(file).version, GgufVersion::V3);
  // A big-endian version 3 file: "FUGG" then 00 00 00 03.
  std::vector<uint8_t> be = {'F', 'U', 'G', 'G', 0, 0, 0, 3};
  be.resize(24, 0);
  EXPECT_EQ(read_error(be), "gguf: unsupported magic/version Gguf/50331648");
}

TEST(GgufRead, StringsDropTrailingZerosAndReplaceInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("abc\0\0", 5), "abc"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {std::string("\0\0\0", 3), ""},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement; an impossible
      // second byte makes the lead byte one of its own.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xF0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
      {"\xE2\x9C\x93\0", "\xE2\x9C\x93"},
  };
  for (uint32_t version : {1u, 3u}) {
    for (const auto& [stored, expected] : cases) {
      GgufWriter w(version);
      w.kv(stored, Value(uint8_t{1}));  // a key
      w.kv("value", Value(stored));     // a string value
      w.kv("array", Value(Value::Array{Value(stored)}));
      w.tensor_entry(stored + "t", 1, {1}, 0, 0);  // a tensor name
      Content c = read_ok(w.bytes());
      EXPECT_TRUE(c.metadata.contains(expected));
      EXPECT_EQ(c.metadata.at("value"), Value(expected));
      EXPECT_EQ(c.metadata.at("array"), Value(Value::Array{Value(expected)}));
      // The name's trailing zeros are not trailing once "t" follows.
      EXPECT_EQ(c.tensor_infos.size(), 1u);
    }
  }
}

TEST(GgufRead, StringAsLongAsTheRestOfTheFileIsRead) {
  // The string value is the last thing in the file.
  auto file = GgufWriter(3).kv("k", Value("abcdefghijklmnopqrstuvwxyz")).bytes();
  Content c = read_ok(file);
  EXPECT_EQ(c.metadata.at("k"), Value("abcdefghijklmnopqrstuvwxyz"));
  // The same length declared one byte longer than what is left.
  const std::size_t len_pos = file.size() - 26 - 8;
  put_u64(file, len_pos, 27);
  EXPECT_EQ(read_error(file), "gguf: string length 27 exceeds remaining file bytes 26");
}

TEST(GgufRead, NestingDepthLimit) {
  // 65 arrays, one inside the other: the outermost is read at depth 0 and
  // the innermost at depth 64, where it must be empty.
  auto nested = [](int levels, bool innermost_has_element) {
    GgufBytes b(3);
    for (int i = 0; i < levels - 1; ++i) b.array_header(9, 1);
    if (innermost_has_element) {
      b.array_header(0, 1).u8(7);
    } else {
      b.array_header(0, 0);
    }
    return b.take();
  };
  Content content = read_ok(GgufWriter(3).kv_raw("deep", 9, nested(65, false)).bytes());
  const Value* v = &content.metadata.at("deep");
  int depth = 0;
  while (!ok(v->to_vec()).empty()) {
    v = &ok(v->to_vec())[0];
    ++depth;
  }
  EXPECT_EQ(depth, 64);

  EXPECT_EQ(read_error(GgufWriter(3).kv_raw("deep", 9, nested(65, true)).bytes()),
            "gguf: value nesting depth exceeds max 64");
  EXPECT_EQ(read_error(GgufWriter(3).kv_raw("deep", 9, nested(66, false)).bytes()),
            "gguf: value nesting depth exceeds max 64");
  // Arbitrarily deep claims stop at the limit, not at the end of the stack.
  EXPECT_EQ(read_error(GgufWriter(3).kv_raw("deep", 9, nested(5000, false)).bytes()),
            "gguf: value nesting depth exceeds max 64");
}

TEST(GgufRead, TensorDimsAreReversedAndMayBeAbsent) {
  GgufWriter w(3);
  w.tensor_entry("embd", 2, {4096, 32000}, 12, 0);
  w.tensor_entry("scalar", 0, {}, 0, 64);
  w.tensor_entry("four", 4, {1, 2, 3, 4}, 1, 128);
  Content c = read_ok(w.bytes());
  EXPECT_EQ(c.tensor_infos.at("embd").shape, Shape({32000, 4096}));
  EXPECT_EQ(c.tensor_infos.at("embd").dtype, GgmlDType::Q4K);
  EXPECT_EQ(c.tensor_infos.at("scalar").shape, Shape());
  EXPECT_EQ(c.tensor_infos.at("scalar").offset, 64u);
  EXPECT_EQ(c.tensor_infos.at("four").shape, Shape({4, 3, 2, 1}));
  EXPECT_EQ(c.tensor_infos.at("four").dtype, GgmlDType::F16);
}

TEST(GgufRead, EveryGgmlTypeCodeOfTheLibraryIsAccepted) {
  for (std::size_t i = 0; i < kGgmlDTypeCount; ++i) {
    const auto t = static_cast<GgmlDType>(i);
    GgufWriter w(3);
    w.tensor_entry("t", 1, {256}, ggml_type_code(t), 0);
    EXPECT_EQ(read_ok(w.bytes()).tensor_infos.at("t").dtype, t) << to_string(t);
  }
}

TEST(GgufRead, LaterDuplicateKeysAndNamesWin) {
  GgufWriter w(3);
  w.kv("k", Value(uint32_t{1})).kv("k", Value("second"));
  w.tensor_entry("t", 1, {4}, 0, 0).tensor_entry("t", 1, {8}, 1, 32);
  Content c = read_ok(w.bytes());
  EXPECT_EQ(c.metadata.size(), 1u);
  EXPECT_EQ(c.metadata.at("k"), Value("second"));
  EXPECT_EQ(c.tensor_infos.size(), 1u);
  EXPECT_EQ(c.tensor_infos.at("t"), (TensorInfo{GgmlDType::F16, Shape({8}), 32}));
}

TEST(GgufRead, AlignmentFromMetadata) {
  struct Case {
    const char* what;
    Value value;
    uint64_t alignment;
  };
  const Case cases[] = {
      {"U32 64", Value(uint32_t{64}), 64},
      {"U16 128", Value(uint16_t{128}), 128},
      {"U8 16", Value(uint8_t{16}), 16},
      {"I32 64", Value(int32_t{64}), 64},
      {"I8 8", Value(int8_t{8}), 8},
      {"I16 1", Value(int16_t{1}), 1},
      {"U32 3 (not a power of two)", Value(uint32_t{3}), 3},
      {"I32 -1", Value(int32_t{-1}), 32},
      {"I16 -64", Value(int16_t{-64}), 32},
      {"U64 64", Value(uint64_t{64}), 32},
      {"I64 64", Value(int64_t{64}), 32},
      {"F32 64", Value(64.0f), 32},
      {"String", Value("64"), 32},
      {"Bool", Value(true), 32},
      {"Array", Value(Value::Array{Value(uint32_t{64})}), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GgufWriter w(3);
    w.alignment(c.alignment).kv("general.alignment", c.value);
    w.tensor("a", GgmlDType::F32, {3}, pattern_bytes(12, 1));
    w.tensor("b", GgmlDType::F32, {5}, pattern_bytes(20, 2));
    const auto file = w.bytes();
    Content content = read_ok(file);
    EXPECT_EQ(content.data_offset % c.alignment, 0u);
    EXPECT_EQ(content.data_offset, w.layout().data_start);
    EXPECT_LT(content.data_offset - w.layout().directory_end, c.alignment);
    EXPECT_EQ(ok(content.tensor_infos.at("b").bytes(file, content.data_offset)).front(),
              pattern_bytes(20, 2).front());
  }
}

TEST(GgufRead, OffsetsNeedNotBeMultiplesOfTheAlignment) {
  // The directory may place a tensor anywhere in the data section; its bytes
  // are found at data_offset + offset all the same.
  GgufWriter w(3);
  w.tensor("t", GgmlDType::F32, {8}, pattern_bytes(32, 5));
  auto file = w.bytes();
  Content c = read_ok(file);
  TensorInfo shifted = c.tensor_infos.at("t");
  shifted.offset = 3;
  shifted.shape = Shape({1});
  auto bytes = ok(shifted.bytes(file, c.data_offset));
  EXPECT_EQ(bytes.data(), file.data() + c.data_offset + 3);
  EXPECT_EQ(bytes.size(), 4u);
}

TEST(GgufRead, ReaderStartsAtItsPositionAndLeavesTheDirectoryEnd) {
  // Positions are those of the byte source: with the file at position 8 of a
  // larger buffer, data_offset counts from the buffer's start.
  GgufWriter w(3);
  w.kv("x", Value(uint32_t{1})).tensor("t", GgmlDType::F32, {2}, pattern_bytes(8, 1));
  auto file = w.bytes();
  std::vector<uint8_t> buf(8 + file.size(), 0xAA);
  std::copy(file.begin(), file.end(), buf.begin() + 8);
  ByteReader reader{std::span<const uint8_t>(buf)};
  reader.seek(8);
  auto c = ok(Content::read(reader));
  EXPECT_EQ(reader.position(), 8 + w.layout().directory_end);
  EXPECT_EQ(c.data_offset, 96u);  // 8 + 74 rounded up to 32
}

// ---------------------------------------------------------------------------
// Malformed files: each is refused with its message, no partial result.

struct Malformed {
  const char* name;
  std::function<std::vector<uint8_t>()> build;
  std::string message;
};

std::vector<uint8_t> header(uint32_t version, uint64_t tensors, uint64_t kvs) {
  return encoded(version,
                 [&](GgufBytes& b) { b.u32(kGgufMagic).u32(version).len(tensors).len(kvs); });
}

std::vector<uint8_t> with_padding(std::vector<uint8_t> b, std::size_t n) {
  b.resize(b.size() + n, 0);
  return b;
}

const std::vector<Malformed>& malformed_cases() {
  static const std::vector<Malformed> cases = {
      {"empty file", [] { return std::vector<uint8_t>{}; }, "failed to fill whole buffer"},
      {"magic only",
       [] {
         return std::vector<uint8_t>{'G', 'G', 'U', 'F'};
       },
       "failed to fill whole buffer"},
      {"wrong magic", [] { return GgufWriter(3).magic(0x58554747).bytes(); },
       "unknown magic 0x58554747"},
      {"zero magic", [] { return std::vector<uint8_t>(24, 0); }, "unknown magic 0x00000000"},
      {"version 0", [] { return header(0, 0, 0); }, "gguf: unsupported magic/version Gguf/0"},
      {"version 4", [] { return header(4, 0, 0); }, "gguf: unsupported magic/version Gguf/4"},
      {"counts missing", [] { return truncated(header(3, 0, 0), 20); },
       "failed to fill whole buffer"},
      {"tensor_count over the limit", [] { return header(3, k2p30 + 1, 0); },
       "gguf: tensor_count 1073741825 exceeds max 1073741824"},
      {"tensor_count huge", [] { return header(3, kU64Max, kU64Max); },
       "gguf: tensor_count 18446744073709551615 exceeds max 1073741824"},
      {"metadata_kv_count over the limit", [] { return header(3, 0, k2p30 + 1); },
       "gguf: metadata_kv_count 1073741825 exceeds max 1073741824"},
      {"2^30 tensors in a small file", [] { return header(3, k2p30, 0); },
       "gguf: header declares 1073741824 tensors and 0 metadata entries, needs at least "
       "25769803776 bytes, only 0 remaining"},
      {"counts beyond the file, V2", [] { return with_padding(header(2, 1, 1), 36); },
       "gguf: header declares 1 tensors and 1 metadata entries, needs at least 37 bytes, only 36 "
       "remaining"},
      {"counts beyond the file, V1", [] { return with_padding(header(1, 1, 2), 37); },
       "gguf: header declares 1 tensors and 2 metadata entries, needs at least 38 bytes, only 37 "
       "remaining"},
      {"key length over the limit",
       [] {
         return with_padding(
             encoded(3, [](GgufBytes& b) { b.raw(header(3, 0, 1)).len(k2p30 + 1); }), 8);
       },
       "gguf: string length 1073741825 exceeds max 1073741824"},
      {"key length 2^64 - 1",
       [] {
         return with_padding(encoded(3, [](GgufBytes& b) { b.raw(header(3, 0, 1)).len(kU64Max); }),
                             8);
       },
       "gguf: string length 18446744073709551615 exceeds max 1073741824"},
      {"key longer than the file",
       [] {
         return encoded(3, [](GgufBytes& b) { b.raw(header(3, 0, 1)).len(100).raw("abcdefgh"); });
       },
       "gguf: string length 100 exceeds remaining file bytes 8"},
      {"key longer than the file, V1",
       [] {
         return encoded(1, [](GgufBytes& b) { b.raw(header(1, 0, 1)).len(9).raw("abcdefgh"); });
       },
       "gguf: string length 9 exceeds remaining file bytes 8"},
      {"value type 13",
       [] {
         return GgufWriter(3).kv_raw("k", 13, {0, 0, 0, 0}).bytes();
       },
       "unrecognized value-type 0x00000d"},
      {"value type 0xffffffff", [] { return GgufWriter(3).kv_raw("k", 0xFFFFFFFF, {0}).bytes(); },
       "unrecognized value-type 0xffffffff"},
      {"array of an unknown type, count read after",
       [] {
         return GgufWriter(3)
             .kv_raw("k", 9, encoded(3, [](GgufBytes& b) { b.array_header(99, kU64Max); }))
             .bytes();
       },
       "unrecognized value-type 0x000063"},
      {"array length over the limit",
       [] {
         return GgufWriter(3)
             .kv_raw("k", 9, encoded(3, [](GgufBytes& b) { b.array_header(0, k2p30 + 1); }))
             .bytes();
       },
       "gguf: array length 1073741825 exceeds max 1073741824"},
      {"array longer than the file",
       [] {
         return GgufWriter(3)
             .kv_raw("k", 9, encoded(3, [](GgufBytes& b) { b.array_header(4, 10).u32(1).u32(2); }))
             .bytes();
       },
       "gguf: array of 10 elements needs at least 40 bytes, only 8 remaining"},
      {"V2 array of 100 strings checked before the first",
       [] {
         return GgufWriter(2)
             .kv_raw("k", 9,
                     encoded(2,
                             [](GgufBytes& b) {
                               b.array_header(8, 100).raw(std::vector<uint8_t>(799, 0));
                             }))
             .bytes();
       },
       "gguf: array of 100 elements needs at least 800 bytes, only 799 remaining"},
      {"V1 array of arrays",
       [] {
         return GgufWriter(1)
             .kv_raw("k", 9,
                     encoded(1,
                             [](GgufBytes& b) {
                               b.array_header(9, 3).raw(std::vector<uint8_t>(23, 0));
                             }))
             .bytes();
       },
       "gguf: array of 3 elements needs at least 24 bytes, only 23 remaining"},
      {"bool 2", [] { return GgufWriter(3).kv_raw("k", 7, {2}).bytes(); },
       "unexpected bool value 2"},
      {"bool 255 in an array",
       [] {
         return GgufWriter(3)
             .kv_raw("k", 9, encoded(3, [](GgufBytes& b) { b.array_header(7, 2).u8(1).u8(255); }))
             .bytes();
       },
       "unexpected bool value 255"},
      {"string value longer than the file",
       [] {
         return GgufWriter(3)
             .kv_raw("k", 8, encoded(3, [](GgufBytes& b) { b.len(6).raw("abc"); }))
             .bytes();
       },
       "gguf: string length 6 exceeds remaining file bytes 3"},
      {"string in an array longer than the file",
       [] {
         return GgufWriter(3)
             .kv_raw("k", 9,
                     encoded(3, [](GgufBytes& b) { b.array_header(8, 1).len(4).raw("abc"); }))
             .bytes();
       },
       "gguf: string length 4 exceeds remaining file bytes 3"},
      {"scalar value cut short",
       [] {
         return GgufWriter(3).kv_raw("k", 12, {1, 2, 3, 4, 5}).bytes();
       },
       "failed to fill whole buffer"},
      {"5 dims",
       [] {
         return GgufWriter(3).tensor_entry("w", 5, {1, 1, 1, 1, 1}, 0, 0).bytes();
       },
       "gguf: tensor 'w' has 5 dimensions, max is 4"},
      {"n_dims 2^32 - 1, checked before any dim",
       [] { return GgufWriter(3).tensor_entry("w", 0xFFFFFFFF, {}, 0, 0).bytes(); },
       "gguf: tensor 'w' has 4294967295 dimensions, max is 4"},
      {"more dims declared than written",
       [] { return GgufWriter(3).tensor_entry("w", 4, {8}, 0, 0).bytes(); },
       "failed to fill whole buffer"},
      {"tensor type 4", [] { return GgufWriter(3).tensor_entry("w", 1, {32}, 4, 0).bytes(); },
       "unknown dtype for tensor 4"},
      {"tensor type 16", [] { return GgufWriter(3).tensor_entry("w", 1, {32}, 16, 0).bytes(); },
       "unknown dtype for tensor 16"},
      {"tensor type 31", [] { return GgufWriter(3).tensor_entry("w", 1, {32}, 31, 0).bytes(); },
       "unknown dtype for tensor 31"},
      {"tensor name longer than the file",
       [] {
         auto f = GgufWriter(3).tensor_entry("w", 1, {32}, 0, 0).bytes();
         put_u64(f, 24, 1000);
         return f;
       },
       "gguf: string length 1000 exceeds remaining file bytes 25"},
      {"alignment U32 0",
       [] { return GgufWriter(3).kv("general.alignment", Value(uint32_t{0})).bytes(); },
       "gguf: general.alignment is 0, the tensor data cannot be placed"},
      {"alignment I8 0",
       [] { return GgufWriter(3).kv("general.alignment", Value(int8_t{0})).bytes(); },
       "gguf: general.alignment is 0, the tensor data cannot be placed"},
  };
  return cases;
}

TEST(GgufMalformed, EachIsRefusedWithItsMessage) {
  for (const Malformed& m : malformed_cases()) {
    SCOPED_TRACE(m.name);
    // An exact-size copy, so an over-read would leave the buffer.
    const std::vector<uint8_t> file = m.build();
    EXPECT_EQ(read_error(file), m.message);
  }
}

TEST(GgufMalformed, FirstFaultInReadingOrderIsReported) {
  // An unknown tensor type behind a bad bool: the bool is met first.
  GgufWriter w(3);
  w.kv_raw("b", 7, {9}).tensor_entry("t", 1, {1}, 4, 0);
  EXPECT_EQ(read_error(w.bytes()), "unexpected bool value 9");
  // Both counts over the limit: tensor_count is checked first.
  EXPECT_EQ(read_error(header(3, k2p30 + 2, k2p30 + 3)),
            "gguf: tensor_count 1073741826 exceeds max 1073741824");
}

class GgufTruncation : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GgufTruncation, EveryCutBeforeTheDataIsRefused) {
  const uint32_t version = GetParam();
  GgufWriter w(version);
  w.kv("name", Value("model"))
      .kv("n", Value(uint32_t{7}))
      .kv("arr", Value(Value::Array{Value(Value::Array{Value(int64_t{1})}), Value(Value::Array{})}))
      .kv("flag", Value(true));
  w.tensor("a", GgmlDType::Q4_0, {32, 2}, pattern_bytes(36, 1));
  w.tensor("b", GgmlDType::F32, {3}, pattern_bytes(12, 2));
  const auto file = w.bytes();
  ASSERT_TRUE(Content::read(std::span<const uint8_t>(file)));
  for (std::size_t n = 0; n < w.layout().directory_end; ++n) {
    const auto cut = truncated(file, n);
    auto r = Content::read(std::span<const uint8_t>(cut));
    ASSERT_FALSE(r) << "cut at " << n;
    EXPECT_FALSE(r.error().message().empty());
  }
  // Cut inside the padding or the data: the directory reads, and each tensor
  // whose bytes are gone is refused when its bytes are asked for.
  for (std::size_t n = w.layout().directory_end; n < file.size(); ++n) {
    const auto cut = truncated(file, n);
    SCOPED_TRACE("cut at " + std::to_string(n));
    auto c = ok(Content::read(std::span<const uint8_t>(cut)));
    for (const auto& [name, info] : c.tensor_infos) {
      const uint64_t start = c.data_offset + info.offset;
      const uint64_t size = ok(info.size_in_bytes());
      auto bytes = info.bytes(cut, c.data_offset);
      if (start + size <= n) {
        EXPECT_TRUE(bytes) << name << " cut at " << n;
      } else {
        ASSERT_FALSE(bytes) << name << " cut at " << n;
        EXPECT_EQ(bytes.error().message(),
                  "tensor needs " + std::to_string(size) + " bytes at offset " +
                      std::to_string(start) + ", only " +
                      std::to_string(n > start ? n - start : 0) + " remaining in file");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, GgufTruncation, ::testing::Values(1u, 2u, 3u));

// ---------------------------------------------------------------------------
// Tensor byte ranges: sizes from dims and type, checked against the file.

TEST(GgufTensorInfo, SizeFromDimsAndType) {
  EXPECT_EQ(ok((TensorInfo{GgmlDType::Q4K, Shape({4096, 4096}), 0}).size_in_bytes()), 9437184u);
  EXPECT_EQ(ok((TensorInfo{GgmlDType::F32, Shape(), 0}).size_in_bytes()), 4u);
  EXPECT_EQ(ok((TensorInfo{GgmlDType::BF16, Shape({3, 5}), 0}).size_in_bytes()), 30u);
  EXPECT_EQ(ok((TensorInfo{GgmlDType::Q6K, Shape({0, 256}), 0}).size_in_bytes()), 0u);
  EXPECT_EQ((TensorInfo{GgmlDType::Q4K, Shape({1000}), 0}).size_in_bytes().error().message(),
            "the number of elements 1000 is not divisible by the block size 256");
  EXPECT_EQ((TensorInfo{GgmlDType::Q8_0, Shape(), 0}).size_in_bytes().error().message(),
            "the number of elements 1 is not divisible by the block size 32");
  EXPECT_EQ((TensorInfo{GgmlDType::F32, Shape({uint64_t{1} << 32, uint64_t{1} << 32}), 0})
                .size_in_bytes()
                .error()
                .message(),
            "tensor of shape [4294967296, 4294967296] has more elements than fit in 64 bits");
  EXPECT_EQ(
      (TensorInfo{GgmlDType::F32, Shape({uint64_t{1} << 62}), 0}).size_in_bytes().error().message(),
      "tensor of 4611686018427387904 elements of type F32 takes more bytes than fit in 64 bits");
  // A zero dim anywhere makes the product 0 even when the others overflow.
  EXPECT_EQ(ok((TensorInfo{GgmlDType::F32, Shape({0, kU64Max, kU64Max}), 0}).elem_count()), 0u);
}

TEST(GgufTensorInfo, RangeChecksAgainstTheFile) {
  const std::vector<uint8_t> file(100, 0x11);
  struct Case {
    const char* name;
    TensorInfo info;
    uint64_t data_offset;
    std::string error;  // empty: the range is inside the file
    std::size_t start = 0, size = 0;
  };
  const Case cases[] = {
      {"ends at the last byte", {GgmlDType::F32, Shape({8}), 36}, 32, "", 68, 32},
      {"one element more",
       {GgmlDType::F32, Shape({9}), 36},
       32,
       "tensor needs 36 bytes at offset 68, only 32 remaining in file"},
      {"starts past the end",
       {GgmlDType::F16, Shape({2}), 1000},
       32,
       "tensor needs 4 bytes at offset 1032, only 0 remaining in file"},
      {"starts at the end",
       {GgmlDType::F16, Shape({1}), 68},
       32,
       "tensor needs 2 bytes at offset 100, only 0 remaining in file"},
      {"offset sum overflows",
       {GgmlDType::F32, Shape(), kU64Max - 10},
       32,
       "tensor needs 4 bytes at offset 18446744073709551615, only 0 remaining in file"},
      {"size past 2^63",
       {GgmlDType::Q8_0, Shape({uint64_t{1} << 61}), 0},
       32,
       "tensor needs 2449958197289549824 bytes at offset 32, only 68 remaining in file"},
      {"no bytes anywhere", {GgmlDType::Q4K, Shape({0, 256}), kU64Max}, 32, "", 0, 0},
      {"block type without dims",
       {GgmlDType::Q4K, Shape(), 0},
       32,
       "the number of elements 1 is not divisible by the block size 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.info.bytes(file, c.data_offset);
    if (c.error.empty()) {
      const std::span<const uint8_t> got = ok(r);
      EXPECT_EQ(got.size(), c.size);
      if (c.size > 0) {
        EXPECT_EQ(got.data(), file.data() + c.start);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(GgufTensorInfo, HostileDirectoryEntriesReadButTheirRangesAreRefused) {
  GgufWriter w(3);
  w.tensor("ok", GgmlDType::F32, {4}, pattern_bytes(16, 3));
  w.tensor_entry("far", 1, {4}, 0, uint64_t{1} << 40);
  w.tensor_entry("wrap", 1, {4}, 0, kU64Max);
  w.tensor_entry("huge", 4, {kU64Max, kU64Max, 2, 2}, 0, 0);
  w.tensor_entry("big", 2, {uint64_t{1} << 31, uint64_t{1} << 31}, 8, 0);
  const auto file = w.bytes();
  Content c = read_ok(file);
  EXPECT_TRUE(c.tensor_infos.at("ok").bytes(file, c.data_offset));
  for (const char* name : {"far", "wrap", "huge", "big"}) {
    EXPECT_FALSE(c.tensor_infos.at(name).bytes(file, c.data_offset)) << name;
  }
}

// ---------------------------------------------------------------------------
// The memory map and the reader together.

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("tessra-gguf-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(GgufRead, MappedFileIsReadInPlace) {
  TempDir dir;
  GgufWriter w(3);
  w.kv("general.name", Value("tiny")).tensor("w", GgmlDType::Q8_0, {64}, pattern_bytes(68, 9));
  const auto bytes = w.bytes();
  write_file(dir.path() / "tiny.gguf", bytes);

  auto mapped = ok(MappedFile::open(dir.path() / "tiny.gguf"));
  ASSERT_EQ(mapped.size(), bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(mapped.span().begin(), mapped.span().end()), bytes);

  auto content = ok(Content::read(mapped.span()));
  auto data = ok(content.tensor_infos.at("w").bytes(mapped.span(), content.data_offset));
  // A view into the mapping, not a copy.
  EXPECT_GE(data.data(), mapped.data());
  EXPECT_LE(data.data() + data.size(), mapped.data() + mapped.size());
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), pattern_bytes(68, 9));
}

// ---------------------------------------------------------------------------
// Fuzzer findings and seeds, replayed on every test run.

// ctest names the source tree; run by hand, the binary looks from the working folder.
fs::path fuzz_dir() {
  const char* root = std::getenv("ZOREL_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tessra_core" / "fuzz";
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string().front() != '.') out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the fuzz target does with one input: read it and every tensor's bytes.
// Returns whether the header read.
bool exercise(std::span<const uint8_t> file) {
  auto c = Content::read(file);
  if (!c) {
    (void)c.error().message();
    return false;
  }
  uint8_t sink = 0;
  for (const auto& [name, info] : c->tensor_infos) {
    auto bytes = info.bytes(file, c->data_offset);
    if (bytes) {
      for (uint8_t b : *bytes) sink ^= b;
    }
  }
  for (const auto& [key, value] : c->metadata)
    sink ^= static_cast<uint8_t>(debug_text(value).size());
  (void)sink;
  return true;
}

TEST(GgufFuzzRegressions, EverySavedInputIsHandled) {
  const fs::path dir = fuzz_dir() / "regressions";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  for (const fs::path& p : files_in(dir)) {
    SCOPED_TRACE(p.string());
    auto mapped = ok(MappedFile::open(p));
    // An exact-size heap copy, so an over-read leaves the buffer.
    const std::vector<uint8_t> bytes(mapped.span().begin(), mapped.span().end());
    exercise(bytes);
  }
}

TEST(GgufFuzzRegressions, SeedCorpusFilesAreWellFormed) {
  const fs::path dir = fuzz_dir() / "corpus";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  const auto files = files_in(dir);
  EXPECT_FALSE(files.empty());
  for (const fs::path& p : files) {
    SCOPED_TRACE(p.string());
    auto mapped = ok(MappedFile::open(p));
    auto c = ok(Content::read(mapped.span()));
    for (const auto& [name, info] : c.tensor_infos) {
      EXPECT_TRUE(info.bytes(mapped.span(), c.data_offset)) << name;
    }
  }
}

}  // namespace
}  // namespace tessra_core::gguf_file
