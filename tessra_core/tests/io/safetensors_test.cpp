#include "tessra_core/io/safetensors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"
#include "tessra_core/tensor.h"
#include "unwrap.h"

namespace tessra_core {
namespace {

namespace fs = std::filesystem;

const Device kCpu = Device::cpu();

// ---- Building file images by hand ----

std::vector<uint8_t> le64(uint64_t n) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &n, 8);
  return out;
}

// N, then the header text, then the data area.
std::vector<uint8_t> image(std::string_view header, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> out(8 + header.size() + data.size());
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  if (!header.empty()) std::memcpy(out.data() + 8, header.data(), header.size());
  if (!data.empty()) std::memcpy(out.data() + 8 + header.size(), data.data(), data.size());
  return out;
}

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string entry(std::string_view name, std::string_view dtype, std::string_view shape,
                  std::string_view offsets) {
  return "\"" + std::string(name) + "\":{\"dtype\":\"" + std::string(dtype) +
         "\",\"shape\":" + std::string(shape) + ",\"data_offsets\":" + std::string(offsets) + "}";
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "(ok)" : r.error().message();
}

std::vector<uint8_t> storage_bytes(const Tensor& t) {
  const StorageReadGuard guard = t.storage();
  const std::span<const uint8_t> b = guard->get_if<CpuStorage>()->bytes();
  return {b.begin(), b.end()};
}

class SafetensorsFiles : public ScratchDirTest {
 protected:
  SafetensorsFiles() : ScratchDirTest("safetensors") {}
  std::vector<uint8_t> read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // The header text of a written file, padding included.
  std::string header_text(const fs::path& p) {
    const std::vector<uint8_t> b = read(p);
    uint64_t n = 0;
    std::memcpy(&n, b.data(), 8);
    return std::string(b.begin() + 8, b.begin() + 8 + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<std::string> dir_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<MmapedSafetensors> open(std::vector<fs::path> paths) {
    return MmapedSafetensors::multi(paths);
  }
};

// ---- Element types ----

TEST(SafetensorsDType, NamesBitWidthsAndStrictMapping) {
  struct Row {
    SafeTensorsDType st;
    const char* name;
    std::size_t bits;
    std::optional<DType> strict;
  };
  const Row rows[] = {
      {SafeTensorsDType::BOOL, "BOOL", 8, std::nullopt},
      {SafeTensorsDType::F4, "F4", 4, DType::F4},
      {SafeTensorsDType::F6_E2M3, "F6_E2M3", 6, DType::F6E2M3},
      {SafeTensorsDType::F6_E3M2, "F6_E3M2", 6, DType::F6E3M2},
      {SafeTensorsDType::U8, "U8", 8, DType::U8},
      {SafeTensorsDType::I8, "I8", 8, std::nullopt},
      {SafeTensorsDType::F8_E5M2, "F8_E5M2", 8, std::nullopt},
      {SafeTensorsDType::F8_E4M3, "F8_E4M3", 8, DType::F8E4M3},
      {SafeTensorsDType::F8_E8M0, "F8_E8M0", 8, DType::F8E8M0},
      {SafeTensorsDType::F8_E4M3FNUZ, "F8_E4M3FNUZ", 8, std::nullopt},
      {SafeTensorsDType::F8_E5M2FNUZ, "F8_E5M2FNUZ", 8, std::nullopt},
      {SafeTensorsDType::I16, "I16", 16, DType::I16},
      {SafeTensorsDType::U16, "U16", 16, std::nullopt},
      {SafeTensorsDType::F16, "F16", 16, DType::F16},
      {SafeTensorsDType::BF16, "BF16", 16, DType::BF16},
      {SafeTensorsDType::I32, "I32", 32, DType::I32},
      {SafeTensorsDType::U32, "U32", 32, DType::U32},
      {SafeTensorsDType::F32, "F32", 32, DType::F32},
      {SafeTensorsDType::C64, "C64", 64, std::nullopt},
      {SafeTensorsDType::F64, "F64", 64, DType::F64},
      {SafeTensorsDType::I64, "I64", 64, DType::I64},
      {SafeTensorsDType::U64, "U64", 64, std::nullopt},
  };
  static_assert(std::size(rows) == kSafeTensorsDTypeCount);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(to_string(r.st), r.name);
    EXPECT_EQ(safetensors_dtype_from_name(r.name), r.st);
    EXPECT_EQ(bitsize(r.st), r.bits);
    const Result<DType> d = try_from(r.st);
    if (r.strict) {
      EXPECT_EQ(d, *r.strict);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), ErrorKind::UnsupportedSafeTensorsDType);
      EXPECT_EQ(d.error().message(), std::string("unsupported safetensor dtype ") + r.name);
    }
  }
  // Names match exactly, in upper case.
  EXPECT_EQ(safetensors_dtype_from_name("f32"), std::nullopt);
  EXPECT_EQ(safetensors_dtype_from_name("F32 "), std::nullopt);
  EXPECT_EQ(safetensors_dtype_from_name(""), std::nullopt);
}

// ---- Header validation ----

struct BadHeader {
  const char* what;
  std::vector<uint8_t> bytes;
  std::string message;  // exact, or the prefix when `prefix_only`
  bool prefix_only = false;
};

void PrintTo(const BadHeader& c, std::ostream* os) { *os << c.what; }

class SafetensorsHeaderRefused : public ::testing::TestWithParam<BadHeader> {};

TEST_P(SafetensorsHeaderRefused, WithItsMessageAndNoCrash) {
  const BadHeader& c = GetParam();
  const Result<SafeTensors> r = SafeTensors::deserialize(c.bytes);
  ASSERT_FALSE(r) << c.what;
  EXPECT_EQ(r.error().kind(), ErrorKind::SafeTensorsFormat);
  if (c.prefix_only) {
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  } else {
    EXPECT_EQ(r.error().message(), c.message);
  }
}

const std::string kJson = "invalid JSON in header: ";
const std::string kU8x4 = entry("a", "U8", "[4]", "[0,4]");

std::vector<uint8_t> header_n(uint64_t n, std::size_t rest_len) {
  return concat(le64(n), std::vector<uint8_t>(rest_len, ' '));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetensorsHeaderRefused,
    ::testing::Values(
        // Rules 1-3: the length prefix.
        BadHeader{"empty file", {}, "header too small"},
        BadHeader{"seven bytes", std::vector<uint8_t>(7, 0), "header too small"},
        BadHeader{"one over the limit", header_n(100'000'001, 16), "header too large"},
        BadHeader{"2^63", header_n(uint64_t{1} << 63, 16), "header too large"},
        BadHeader{"u64 max", header_n(std::numeric_limits<uint64_t>::max(), 16),
                  "header too large"},
        BadHeader{"past the end", header_n(17, 16), "invalid header length"},
        BadHeader{"nothing after the length", le64(2), "invalid header length"},
        // Rule 4: UTF-8, then the JSON form.
        BadHeader{"stray byte", image("{\"\xff\":1}"),
                  "invalid UTF-8 in header: invalid utf-8 sequence of 1 bytes from index 2"},
        BadHeader{"overlong NUL", image("{}\xc0\x80"),
                  "invalid UTF-8 in header: invalid utf-8 sequence of 1 bytes from index 2"},
        BadHeader{"surrogate", image("{}\xed\xa0\x80"),
                  "invalid UTF-8 in header: invalid utf-8 sequence of 1 bytes from index 2"},
        BadHeader{"bad third byte", image("{}\xe2\x82\x20"),
                  "invalid UTF-8 in header: invalid utf-8 sequence of 2 bytes from index 2"},
        BadHeader{"cut sequence", image("{}\xe2\x82"),
                  "invalid UTF-8 in header: incomplete utf-8 byte sequence from index 2"},
        BadHeader{"empty header", image(""), kJson, true},
        BadHeader{"unclosed object", image("{"), kJson, true},
        BadHeader{"trailing text", image("{} x"), kJson, true},
        BadHeader{"zero padding", image(std::string("{}\0\0", 4)), kJson + "NUL byte at index 2"},
        BadHeader{"text after a NUL", image(std::string("{}\0{\"a\":1}", 10)),
                  kJson + "NUL byte at index 2"},
        BadHeader{"two roots", image("{}{}"), kJson, true},
        BadHeader{"root array", image("[]"),
                  kJson + "the header must be a JSON object, found an array"},
        BadHeader{"root number", image("1"),
                  kJson + "the header must be a JSON object, found a number"},
        BadHeader{"tensor not an object", image("{\"a\":1}"),
                  kJson + "tensor `a`: expected an object, found a number"},
        BadHeader{"unknown dtype", image("{" + entry("a", "F33", "[]", "[0,4]") + "}"),
                  kJson + "tensor `a`: unknown dtype `F33`"},
        BadHeader{"lower-case dtype", image("{" + entry("a", "f32", "[]", "[0,4]") + "}"),
                  kJson + "tensor `a`: unknown dtype `f32`"},
        BadHeader{"dtype not text", image("{\"a\":{\"dtype\":5}}"),
                  kJson + "tensor `a`: `dtype` must be text, found a number"},
        BadHeader{"missing dtype", image("{\"a\":{\"shape\":[],\"data_offsets\":[0,0]}}"),
                  kJson + "tensor `a`: missing field `dtype`"},
        BadHeader{"missing shape", image("{\"a\":{\"dtype\":\"U8\",\"data_offsets\":[0,1]}}"),
                  kJson + "tensor `a`: missing field `shape`"},
        BadHeader{"missing offsets", image("{\"a\":{\"dtype\":\"U8\",\"shape\":[]}}"),
                  kJson + "tensor `a`: missing field `data_offsets`"},
        BadHeader{"negative size", image("{" + entry("a", "U8", "[-1]", "[0,1]") + "}"),
                  kJson + "tensor `a`: `shape` must be an array of unsigned integers, found a "
                          "negative integer"},
        BadHeader{"fractional size", image("{" + entry("a", "U8", "[1.5]", "[0,1]") + "}"),
                  kJson + "tensor `a`: `shape` must be an array of unsigned integers, found a "
                          "number"},
        BadHeader{"size beyond 64 bits",
                  image("{" + entry("a", "U8", "[18446744073709551616]", "[0,1]") + "}"),
                  kJson + "tensor `a`: `shape` must be an array of unsigned integers, found a "
                          "number"},
        BadHeader{"shape not an array", image("{" + entry("a", "U8", "3", "[0,3]") + "}"),
                  kJson + "tensor `a`: `shape` must be an array of unsigned integers, found a "
                          "number"},
        BadHeader{"nested shape", image("{" + entry("a", "U8", "[[1]]", "[0,1]") + "}"),
                  kJson + "tensor `a`: `shape` must be an array of unsigned integers, found an "
                          "array"},
        BadHeader{"three offsets", image("{" + entry("a", "U8", "[4]", "[0,4,8]") + "}"),
                  kJson + "tensor `a`: `data_offsets` must be an array of two unsigned integers"},
        BadHeader{"one offset", image("{" + entry("a", "U8", "[4]", "[4]") + "}"),
                  kJson + "tensor `a`: `data_offsets` must be an array of two unsigned integers"},
        BadHeader{"offset beyond 64 bits",
                  image("{" + entry("a", "U8", "[4]", "[0,18446744073709551616]") + "}"),
                  kJson + "tensor `a`: `data_offsets` must be an array of two unsigned integers"},
        BadHeader{"metadata not an object", image("{\"__metadata__\":[]}"),
                  kJson + "`__metadata__` must be an object, found an array"},
        BadHeader{"metadata value not text", image("{\"__metadata__\":{\"k\":1}}"),
                  kJson + "`__metadata__`: the value of `k` must be text, found a number"},
        // Rule 5: the tensors tile the data area.
        BadHeader{"gap before the first",
                  image("{" + entry("a", "U8", "[4]", "[4,8]") + "}", std::vector<uint8_t>(8)),
                  "invalid offset for tensor `a`"},
        BadHeader{"overlap",
                  image("{" + entry("a", "F32", "[2]", "[0,8]") + "," +
                            entry("b", "F32", "[2]", "[4,12]") + "}",
                        std::vector<uint8_t>(12)),
                  "invalid offset for tensor `b`"},
        BadHeader{"gap between",
                  image("{" + entry("a", "U8", "[2]", "[0,2]") + "," +
                            entry("b", "U8", "[2]", "[3,5]") + "}",
                        std::vector<uint8_t>(5)),
                  "invalid offset for tensor `b`"},
        BadHeader{"end before begin",
                  image("{" + kU8x4 + "," + entry("b", "U8", "[0]", "[4,2]") + "}",
                        std::vector<uint8_t>(4)),
                  "invalid offset for tensor `b`"},
        // Rule 6: sizes.
        BadHeader{"size mismatch",
                  image("{" + entry("a", "F32", "[2]", "[0,4]") + "}", std::vector<uint8_t>(4)),
                  "invalid shape, data type, or offset for tensor"},
        BadHeader{"half a byte",
                  image("{" + entry("a", "F4", "[3]", "[0,2]") + "}", std::vector<uint8_t>(2)),
                  "The slice is slicing for subbytes dtypes, and the slice does not end up at a "
                  "byte boundary, this is invalid."},
        BadHeader{"f6 not whole bytes",
                  image("{" + entry("a", "F6_E2M3", "[3]", "[0,3]") + "}", std::vector<uint8_t>(3)),
                  "The slice is slicing for subbytes dtypes, and the slice does not end up at a "
                  "byte boundary, this is invalid."},
        BadHeader{"element count overflow",
                  image("{" + entry("a", "U8", "[4294967296,4294967296]", "[0,0]") + "}"),
                  "overflow computing buffer size from shape and/or element type"},
        BadHeader{"bit count overflow",
                  image("{" + entry("a", "F64", "[2305843009213693952]", "[0,0]") + "}"),
                  "overflow computing buffer size from shape and/or element type"},
        // Rule 7: the data area ends at the end of the file.
        BadHeader{"one extra byte", image("{" + kU8x4 + "}", std::vector<uint8_t>(5)),
                  "incomplete metadata, file not fully covered"},
        BadHeader{"data cut short", image("{" + kU8x4 + "}", std::vector<uint8_t>(2)),
                  "incomplete metadata, file not fully covered"},
        BadHeader{"data without tensors", image("{}", std::vector<uint8_t>(1)),
                  "incomplete metadata, file not fully covered"},
        BadHeader{
            "offsets far past the file",
            image("{" + entry("a", "U8", "[2305843009213693951]", "[0,2305843009213693951]") + "}"),
            "incomplete metadata, file not fully covered"}));

TEST(SafetensorsHeader, AcceptsWellFormedHeaders) {
  // No tensors at all, with and without padding.
  for (const std::string header : {"{}", "{}      ", " { } "}) {
    const std::vector<uint8_t> b = image(header);
    const auto st = ok(SafeTensors::deserialize(b));
    EXPECT_TRUE(st.empty());
    EXPECT_EQ(st.metadata(), std::nullopt);
  }

  // Metadata, an unknown member skipped whatever its form, zero-size tensors
  // sharing an offset, and views in data-offset order.
  const std::vector<uint8_t> data = concat(bytes_of<float>({1.5f, -2.0f}), {7, 8, 9});
  const std::string header =
      "{\"__metadata__\":{\"format\":\"pt\",\"\xc3\xa9\":\"\"}," +
      entry("z", "U8", "[3]", "[8,11]") + "," + entry("empty", "F32", "[0,5]", "[8,8]") + "," +
      "\"w\":{\"data_offsets\":[0,8],\"extra\":{\"x\":[1,[2,{}]],\"y\":null},\"shape\":[2,1],"
      "\"dtype\":\"F32\"}}";
  const std::vector<uint8_t> b = image(header, data);
  const auto st = ok(SafeTensors::deserialize(b));
  EXPECT_EQ(st.len(), 3u);
  EXPECT_EQ(st.names(), (std::vector<std::string>{"w", "empty", "z"}));
  ASSERT_TRUE(st.metadata());
  EXPECT_EQ(*st.metadata(),
            (std::map<std::string, std::string>{{"format", "pt"}, {"\xc3\xa9", ""}}));

  const TensorView w = ok(st.tensor("w"));
  EXPECT_EQ(w.dtype, SafeTensorsDType::F32);
  EXPECT_EQ(w.shape, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(w.data.data(), b.data() + 8 + header.size());  // a view, not a copy
  EXPECT_EQ(w.data.size(), 8u);
  const TensorView z = ok(st.tensor("z"));
  EXPECT_EQ(std::vector<uint8_t>(z.data.begin(), z.data.end()), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_TRUE(ok(st.tensor("empty")).data.empty());

  const auto all = st.tensors();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "w");
  EXPECT_EQ(all[2].second.data.data(), z.data.data());

  const Result<TensorView> missing = st.tensor("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::SafeTensorsFormat);
  EXPECT_EQ(missing.error().message(), "tensor `zz` not found");
}

TEST(SafetensorsHeader, RepeatedNameKeepsTheLastEntry) {
  const std::vector<uint8_t> b =
      image("{" + entry("a", "F32", "[1]", "[0,4]") + "," + entry("a", "U8", "[2]", "[0,2]") + "}",
            {1, 2});
  const auto st = ok(SafeTensors::deserialize(b));
  EXPECT_EQ(st.len(), 1u);
  EXPECT_EQ(ok(st.tensor("a")).dtype, SafeTensorsDType::U8);
}

TEST(SafetensorsHeader, HeaderOfExactlyTheLimitIsAccepted) {
  std::vector<uint8_t> b = le64(SafeTensors::kMaxHeaderSize);
  b.resize(8 + SafeTensors::kMaxHeaderSize, ' ');
  b[8] = '{';
  b[9] = '}';
  const auto st = ok(SafeTensors::deserialize(b));
  EXPECT_TRUE(st.empty());
}

// Every prefix of a valid file, and every single-byte change to it, is either
// refused or gives views that lie inside the buffer and convert cleanly.
TEST(SafetensorsHeader, CorruptedFilesNeverReadOutOfBounds) {
  const std::vector<uint8_t> data =
      concat(concat(bytes_of<float>({1, 2, 3}), {5, 6}), bytes_of<int16_t>({-1, 300}));
  const std::vector<uint8_t> good = image(
      "{\"__metadata__\":{\"a\":\"b\"}," + entry("f", "F32", "[3]", "[0,12]") + "," +
          entry("u", "U8", "[2,1]", "[12,14]") + "," + entry("h", "I16", "[2]", "[14,18]") + "}",
      data);
  ASSERT_TRUE(SafeTensors::deserialize(good));

  auto check = [](const std::vector<uint8_t>& b) {
    const Result<SafeTensors> st = SafeTensors::deserialize(b);
    if (!st) {
      EXPECT_EQ(st.error().kind(), ErrorKind::SafeTensorsFormat);
      return;
    }
    for (const auto& [name, view] : st->tensors()) {
      EXPECT_GE(view.data.data(), b.data());
      EXPECT_LE(view.data.data() + view.data.size(), b.data() + b.size());
      const Result<Tensor> t = convert(view, kCpu);
      if (t) {
        EXPECT_EQ(t->dims(), view.shape);
      }
    }
  };
  for (std::size_t len = 0; len < good.size(); ++len) {
    check(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{'9'}, uint8_t{'"'}, uint8_t{'['},
                      uint8_t{'}'}, uint8_t{0x80}}) {
      std::vector<uint8_t> b = good;
      b[i] = v;
      check(b);
    }
  }
}

// ---- Reading files ----

TEST_F(SafetensorsFiles, LaterFileWinsARepeatedName) {
  const fs::path a =
      write("a.safetensors", image("{" + entry("w", "F32", "[1]", "[0,4]") + "," +
                                       entry("x", "I32", "[2]", "[4,12]") + "}",
                                   concat(bytes_of<float>({1.0f}), bytes_of<int32_t>({-3, 4}))));
  const fs::path b = write("b.safetensors", image("{" + entry("w", "F32", "[1]", "[0,4]") + "}",
                                                  bytes_of<float>({2.0f})));
  const auto set = ok(open({a, b}));
  EXPECT_EQ(set.file_count(), 2u);
  EXPECT_EQ(ok(ok(set.load("w", kCpu)).to_vec1<float>()), std::vector<float>{2.0f});
  EXPECT_EQ(ok(ok(set.load("x", kCpu)).to_vec1<int32_t>()), (std::vector<int32_t>{-3, 4}));

  const auto reversed = ok(open({b, a}));
  EXPECT_EQ(ok(ok(reversed.load("w", kCpu)).to_vec1<float>()), std::vector<float>{1.0f});

  const Result<TensorView> missing = set.get("y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::TensorNotFound);
  EXPECT_EQ(missing.error().message(), "cannot find tensor y");
  EXPECT_EQ(error_text(set.load("y", kCpu)), "cannot find tensor y");
}

TEST_F(SafetensorsFiles, EmptyListGivesAnEmptySet) {
  const auto set = ok(open({}));
  EXPECT_EQ(set.file_count(), 0u);
  EXPECT_EQ(error_text(set.get("w")), "cannot find tensor w");
}

TEST_F(SafetensorsFiles, OpenFailuresCarryThePath) {
  const fs::path good = write("good.safetensors", image("{" + kU8x4 + "}", {1, 2, 3, 4}));
  const fs::path small = write("small.safetensors", std::vector<uint8_t>(7, 0));
  const fs::path extra = write("extra.safetensors", image("{" + kU8x4 + "}", {1, 2, 3, 4, 5}));
  const fs::path missing = dir_ / "missing.safetensors";

  const Result<MmapedSafetensors> r1 = open({good, small});
  ASSERT_FALSE(r1);
  const auto* wrapped = r1.error().get_if<Error::WithPath>();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->path, small.string());
  EXPECT_EQ(wrapped->inner.kind(), ErrorKind::SafeTensorsFormat);
  EXPECT_EQ(r1.error().message(), "path: \"" + small.string() + "\" header too small");

  EXPECT_EQ(error_text(open({extra})),
            "path: \"" + extra.string() + "\" incomplete metadata, file not fully covered");

  const Result<MmapedSafetensors> r2 = open({good, missing});
  ASSERT_FALSE(r2);
  ASSERT_NE(r2.error().get_if<Error::WithPath>(), nullptr);
  EXPECT_EQ(r2.error().get_if<Error::WithPath>()->inner.kind(), ErrorKind::Io);
  EXPECT_EQ(r2.error().message(), "path: \"" + missing.string() + "\" No such file or directory");

  EXPECT_EQ(error_text(open({dir_})), "path: \"" + dir_.string() + "\" Is a directory");
  const fs::path empty = write("empty.safetensors", {});
  EXPECT_EQ(error_text(open({empty})), "path: \"" + empty.string() + "\" header too small");
}

TEST_F(SafetensorsFiles, U16WidensToU32) {
  const fs::path p = write("u16.safetensors", image("{" + entry("v", "U16", "[2]", "[0,4]") + "}",
                                                    bytes_of<uint16_t>({1, 65535})));
  const Tensor t = ok(ok(open({p})).load("v", kCpu));
  EXPECT_EQ(t.dtype(), DType::U32);
  EXPECT_EQ(ok(t.to_vec1<uint32_t>()), (std::vector<uint32_t>{1, 65535}));
}

TEST_F(SafetensorsFiles, MisalignedRunsLoadTheSameValues) {
  // The data area starts 8-aligned (the header is 8 + a multiple of 8 bytes);
  // one leading byte puts the F32 and I64 runs at odd addresses.
  const std::vector<float> f = {1.25f, -0.0f, 3.0e38f, 7.0f};
  const std::vector<int64_t> q = {std::numeric_limits<int64_t>::min(), 42};
  std::string header = "{" + entry("pad", "U8", "[1]", "[0,1]") + "," +
                       entry("f", "F32", "[2,2]", "[1,17]") + "," +
                       entry("q", "I64", "[2]", "[17,33]") + "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  const fs::path p =
      write("odd.safetensors", image(header, concat(concat({9}, bytes_of(f)), bytes_of(q))));
  const MmapedSafetensors set = ok(open({p}));
  EXPECT_NE(reinterpret_cast<uintptr_t>(ok(set.get("f")).data.data()) % alignof(float), 0u);

  const Tensor tf = ok(set.load("f", kCpu));
  EXPECT_EQ(tf.dims(), (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(ok(convert_back(tf)), bytes_of(f));
  EXPECT_EQ(ok(ok(set.load("q", kCpu)).to_vec1<int64_t>()), q);
  EXPECT_EQ(ok(ok(set.load("pad", kCpu)).to_vec1<uint8_t>()), std::vector<uint8_t>{9});
}

TEST_F(SafetensorsFiles, StorageOnlyTypesKeepTheFileBytes) {
  struct Row {
    const char* name;
    const char* shape;
    std::vector<std::size_t> dims;
    DType dtype;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"F8_E8M0", "[3]", {3}, DType::F8E8M0, {0x00, 0x7F, 0xFF}},
      {"F4", "[2,2]", {2, 2}, DType::F4, {0x1F, 0xE2}},
      {"F6_E2M3", "[4]", {4}, DType::F6E2M3, {0xAB, 0xCD, 0xEF}},
      {"F6_E3M2", "[1,4]", {1, 4}, DType::F6E3M2, {0x01, 0x02, 0x03}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string off = "[0," + std::to_string(r.bytes.size()) + "]";
    const fs::path p =
        write("packed.safetensors", image("{" + entry("t", r.name, r.shape, off) + "}", r.bytes));
    const MmapedSafetensors set = ok(open({p}));
    const Tensor t = ok(set.load("t", kCpu));
    EXPECT_EQ(t.dtype(), r.dtype);
    EXPECT_EQ(t.dims(), r.dims);
    EXPECT_EQ(storage_bytes(t), r.bytes);
    EXPECT_EQ(error_text(set.load("t", Device::cuda())), "CUDA support not compiled");
    EXPECT_EQ(error_text(set.load("t", Device::metal())), "Metal support not compiled");
  }
}

TEST_F(SafetensorsFiles, UnsupportedStoredTypesAreRefusedByName) {
  for (const char* name : {"BOOL", "I8", "F8_E5M2", "F8_E4M3FNUZ", "F8_E5M2FNUZ", "C64", "U64"}) {
    SCOPED_TRACE(name);
    const std::size_t n = bitsize(*safetensors_dtype_from_name(name)) / 8 * 2;
    const fs::path p =
        write("unsupported.safetensors",
              image("{" + entry("t", name, "[2]", "[0," + std::to_string(n) + "]") + "}",
                    std::vector<uint8_t>(n, 1)));
    const MmapedSafetensors set = ok(open({p}));
    ASSERT_TRUE(set.get("t"));  // listed fine; only loading refuses
    const Result<Tensor> t = set.load("t", kCpu);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::UnsupportedSafeTensorsDType);
    EXPECT_EQ(t.error().message(), std::string("unsupported safetensor dtype ") + name);
  }
}

TEST_F(SafetensorsFiles, LoadedTensorsOutliveTheSet) {
  const fs::path p = write("w.safetensors", image("{" + entry("w", "F64", "[2]", "[0,16]") + "}",
                                                  bytes_of<double>({0.5, -8.0})));
  Tensor t = [&] {
    const MmapedSafetensors set = ok(open({p}));
    return ok(set.load("w", kCpu));
  }();
  fs::remove(p);
  EXPECT_EQ(ok(t.to_vec1<double>()), (std::vector<double>{0.5, -8.0}));
}

TEST(SafetensorsConvert, RefusesAViewWhoseBytesDoNotFitItsShape) {
  const std::vector<uint8_t> bytes(6, 0);
  EXPECT_EQ(error_text(convert(TensorView{SafeTensorsDType::F32, {2}, bytes}, kCpu)),
            "invalid shape, data type, or offset for tensor");
  EXPECT_EQ(error_text(convert(TensorView{SafeTensorsDType::F4, {3}, bytes}, kCpu)),
            "The slice is slicing for subbytes dtypes, and the slice does not end up at a byte "
            "boundary, this is invalid.");
  EXPECT_EQ(
      error_text(convert(TensorView{SafeTensorsDType::U8, {1ull << 40, 1ull << 40}, bytes}, kCpu)),
      "overflow computing buffer size from shape and/or element type");
  // A rank-0 view holds one element.
  const Tensor s =
      ok(convert(TensorView{SafeTensorsDType::I16, {}, std::span(bytes).first(2)}, kCpu));
  EXPECT_EQ(s.rank(), 0u);
  EXPECT_EQ(ok(s.to_scalar<int16_t>()), 0);
}

// ---- Writing ----

TEST(SafetensorsConvertBack, StorageOnlyTensorsAreRefused) {
  const std::vector<uint8_t> bytes(2, 0);
  for (DType d : {DType::F4, DType::F6E2M3, DType::F6E3M2, DType::F8E8M0}) {
    const Tensor t = ok(Tensor::from_raw_buffer(bytes, d, std::vector<std::size_t>{2}, kCpu));
    EXPECT_EQ(error_text(convert_back(t)), "Internal error: dtype mismatch in storage");
  }
}

TEST(SafetensorsConvertBack, ViewsGiveTheirLogicalOrder) {
  Vec<float> v(10);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  const Tensor base = ok(Tensor::from_vec(std::move(v), Shape(10), kCpu));
  auto view = [&](Shape s, std::vector<std::size_t> stride, std::size_t off) {
    return base.view_with_layout(Layout(std::move(s), std::move(stride), off), BackpropOp());
  };
  // Transposed 2x3, a contiguous window, a broadcast row, a scalar inside.
  EXPECT_EQ(ok(convert_back(view({3, 2}, {1, 3}, 0))), bytes_of<float>({0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(ok(convert_back(view({4}, {1}, 3))), bytes_of<float>({3, 4, 5, 6}));
  EXPECT_EQ(ok(convert_back(view({2, 2}, {0, 1}, 8))), bytes_of<float>({8, 9, 8, 9}));
  EXPECT_EQ(ok(convert_back(view({}, {}, 7))), bytes_of<float>({7}));
  EXPECT_EQ(ok(convert_back(view({0, 3}, {3, 1}, 0))), std::vector<uint8_t>{});
  // A layout reaching past the storage is refused, not read.
  EXPECT_FALSE(convert_back(view({4}, {1}, 8)));
}

// Random bit patterns of every writable type (NaN payloads, negative zeros,
// subnormals included) in several shapes survive a write and a read exactly.
TEST_F(SafetensorsFiles, RoundTripIsExactForEveryElementType) {
  const DType types[] = {DType::U8,   DType::U32, DType::I16, DType::I32, DType::I64,
                         DType::BF16, DType::F16, DType::F32, DType::F64, DType::F8E4M3};
  const std::vector<std::vector<std::size_t>> shapes = {{}, {0}, {7}, {2, 3, 4}, {1, 0, 5}};
  std::mt19937 rng(1234);
  std::vector<std::pair<std::string, Tensor>> tensors;
  std::map<std::string, std::vector<uint8_t>> expected;
  for (DType d : types) {
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      const std::size_t n = Shape(shapes[s]).elem_count() * byte_size(d);
      std::vector<uint8_t> bytes(n);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      const std::string name = std::string(text_name(d)) + "." + std::to_string(s);
      tensors.emplace_back(name, ok(Tensor::from_raw_buffer(bytes, d, shapes[s], kCpu)));
      expected[name] = bytes;
    }
  }
  const fs::path p = dir_ / "all.safetensors";
  const std::map<std::string, std::string> meta = {{"format", "pt"}, {"quote\"d", "line\nbreak"}};
  ASSERT_TRUE(save_safetensors(tensors, meta, p));

  const MmapedSafetensors set = ok(open({p}));
  for (const auto& [name, original] : tensors) {
    SCOPED_TRACE(name);
    const Tensor back = ok(set.load(name, kCpu));
    EXPECT_EQ(back.dtype(), original.dtype());
    EXPECT_EQ(back.dims(), original.dims());
    EXPECT_EQ(ok(convert_back(back)), expected[name]);
  }
  const std::vector<uint8_t> file = read(p);
  EXPECT_EQ(ok(SafeTensors::deserialize(file)).metadata(), meta);
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"all.safetensors"});
}

TEST_F(SafetensorsFiles, WriterSortsByTypeThenName) {
  const auto f32 = [](std::vector<float> v) { return ok(Tensor::new_(v, kCpu)); };
  const std::vector<std::pair<std::string, Tensor>> tensors = {
      {"a", ok(Tensor::zeros({2}, DType::BF16, kCpu))},
      {"c", f32({1, 2, 3})},
      {"b", f32({4})},
  };
  const fs::path p = dir_ / "order.safetensors";
  ASSERT_TRUE(save_safetensors(tensors, std::nullopt, p));
  std::string expected = "{" + entry("b", "F32", "[1]", "[0,4]") + "," +
                         entry("c", "F32", "[3]", "[4,16]") + "," +
                         entry("a", "BF16", "[2]", "[16,20]") + "}";
  expected.append((8 - expected.size() % 8) % 8, ' ');
  EXPECT_EQ(header_text(p), expected);
  const std::vector<uint8_t> file = read(p);
  EXPECT_EQ(
      std::vector<uint8_t>(file.begin() + 8 + static_cast<std::ptrdiff_t>(expected.size()),
                           file.end()),
      concat(concat(bytes_of<float>({4}), bytes_of<float>({1, 2, 3})), std::vector<uint8_t>(4, 0)));

  // Across every type: descending format order.
  std::vector<std::pair<std::string, Tensor>> mixed;
  const DType types[] = {DType::U8,   DType::U32, DType::I16, DType::I32, DType::I64,
                         DType::BF16, DType::F16, DType::F32, DType::F64, DType::F8E4M3};
  for (DType d : types)
    mixed.emplace_back(std::string(text_name(d)), ok(Tensor::zeros({1}, d, kCpu)));
  ASSERT_TRUE(save_safetensors(mixed, std::nullopt, p));
  const std::vector<uint8_t> b = read(p);
  EXPECT_EQ(ok(SafeTensors::deserialize(b)).names(),
            (std::vector<std::string>{"i64", "f64", "f32", "u32", "i32", "bf16", "f16", "i16",
                                      "f8e4m3", "u8"}));
}

TEST_F(SafetensorsFiles, HeaderIsPaddedWithSpacesToEightBytes) {
  // {"abcdefghi":{...}} is 61 bytes of JSON.
  const std::string json = "{" + entry("abcdefghi", "U8", "[1]", "[0,1]") + "}";
  ASSERT_EQ(json.size(), 61u);
  const fs::path p = dir_ / "pad.safetensors";
  const std::vector<std::pair<std::string, Tensor>> tensors = {
      {"abcdefghi", ok(Tensor::new_(std::vector<uint8_t>{200}, kCpu))}};
  ASSERT_TRUE(save_safetensors(tensors, std::nullopt, p));
  const std::vector<uint8_t> file = read(p);
  EXPECT_EQ(file, concat(concat(le64(64), std::vector<uint8_t>(json.begin(), json.end())),
                         {' ', ' ', ' ', 200}));
}

TEST_F(SafetensorsFiles, MetadataComesFirst) {
  const fs::path p = dir_ / "meta.safetensors";
  const std::vector<std::pair<std::string, Tensor>> tensors = {
      {"w", ok(Tensor::new_(std::vector<uint8_t>{1}, kCpu))}};
  ASSERT_TRUE(
      save_safetensors(tensors, std::map<std::string, std::string>{{"k", "v"}, {"a", ""}}, p));
  std::string expected =
      "{\"__metadata__\":{\"a\":\"\",\"k\":\"v\"}," + entry("w", "U8", "[1]", "[0,1]") + "}";
  expected.append((8 - expected.size() % 8) % 8, ' ');
  EXPECT_EQ(header_text(p), expected);

  // No tensors, no metadata: "{}" and six spaces.
  ASSERT_TRUE(save_safetensors({}, std::nullopt, p));
  EXPECT_EQ(read(p), concat(le64(8), {'{', '}', ' ', ' ', ' ', ' ', ' ', ' '}));
  EXPECT_TRUE(ok(open({p})).get("w").error().kind() == ErrorKind::TensorNotFound);
}

TEST_F(SafetensorsFiles, TransposedTensorIsWrittenInLogicalOrder) {
  const Tensor m = ok(Tensor::new_(std::vector<std::vector<int32_t>>{{0, 1, 2}, {3, 4, 5}}, kCpu));
  const Tensor t = m.view_with_layout(Layout(Shape({3, 2}), {1, 3}, 0), BackpropOp());
  ASSERT_FALSE(t.is_contiguous());
  const fs::path p = dir_ / "t.safetensors";
  const std::vector<std::pair<std::string, Tensor>> tensors = {{"t", t}};
  ASSERT_TRUE(save_safetensors(tensors, std::nullopt, p));
  const Tensor back = ok(ok(open({p})).load("t", kCpu));
  EXPECT_EQ(ok(back.to_vec2<int32_t>()),
            (std::vector<std::vector<int32_t>>{{0, 3}, {1, 4}, {2, 5}}));
}

TEST_F(SafetensorsFiles, RefusedWritesLeaveTheTargetAlone) {
  const fs::path p = write("target.safetensors", {'o', 'l', 'd'});
  const Tensor good = ok(Tensor::zeros({2}, DType::F32, kCpu));
  const Tensor f4 = ok(Tensor::from_raw_buffer(std::vector<uint8_t>{1, 2}, DType::F4,
                                               std::vector<std::size_t>{4}, kCpu));

  const std::vector<std::pair<std::string, Tensor>> with_f4 = {{"ok", good}, {"packed", f4}};
  EXPECT_EQ(error_text(save_safetensors(with_f4, std::nullopt, p)),
            "Internal error: dtype mismatch in storage");

  const std::vector<std::pair<std::string, Tensor>> twice = {{"w", good}, {"v", good}, {"w", good}};
  const Result<void> dup = save_safetensors(twice, std::nullopt, p);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::SafeTensorsFormat);
  EXPECT_EQ(dup.error().message(), "duplicate tensor name `w`");

  const std::vector<std::pair<std::string, Tensor>> reserved = {{"__metadata__", good}};
  EXPECT_EQ(error_text(save_safetensors(reserved, std::nullopt, p)),
            "the tensor name `__metadata__` is reserved");

  const std::vector<std::pair<std::string, Tensor>> bad_name = {{"\xff", good}};
  const Result<void> json = save_safetensors(bad_name, std::nullopt, p);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), ErrorKind::SafeTensorsFormat);
  EXPECT_EQ(json.error().message().rfind("JSON error: ", 0), 0u) << json.error().message();

  EXPECT_EQ(read(p), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"target.safetensors"});
}

TEST_F(SafetensorsFiles, WriteIntoAMissingFolderFails) {
  const std::vector<std::pair<std::string, Tensor>> tensors = {
      {"w", ok(Tensor::zeros({1}, DType::F32, kCpu))}};
  const Result<void> r = save_safetensors(tensors, std::nullopt, dir_ / "no" / "w.safetensors");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SafeTensorsFormat);
  EXPECT_EQ(r.error().message(), "I/O error: No such file or directory");
  EXPECT_TRUE(dir_entries().empty());
}

TEST_F(SafetensorsFiles, WriteReplacesAnExistingFileWhole) {
  const fs::path p = dir_ / "w.safetensors";
  const std::vector<std::pair<std::string, Tensor>> big = {
      {"w", ok(Tensor::zeros({1000}, DType::F64, kCpu))}};
  ASSERT_TRUE(save_safetensors(big, std::nullopt, p));
  const std::vector<std::pair<std::string, Tensor>> small = {
      {"v", ok(Tensor::new_(std::vector<int16_t>{-2}, kCpu))}};
  ASSERT_TRUE(save_safetensors(small, std::nullopt, p));
  const MmapedSafetensors set = ok(open({p}));
  EXPECT_EQ(ok(ok(set.load("v", kCpu)).to_vec1<int16_t>()), std::vector<int16_t>{-2});
  EXPECT_FALSE(set.get("w"));
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"w.safetensors"});
}

TEST_F(SafetensorsFiles, PathWithoutFolderWritesInTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::vector<std::pair<std::string, Tensor>> tensors = {
      {"w", ok(Tensor::new_(std::vector<uint32_t>{9}, kCpu))}};
  const Result<void> r = save_safetensors(tensors, std::nullopt, "plain.safetensors");
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"plain.safetensors"});
  EXPECT_EQ(ok(ok(ok(open({dir_ / "plain.safetensors"})).load("w", kCpu)).to_vec1<uint32_t>()),
            std::vector<uint32_t>{9});
}

}  // namespace
}  // namespace tessra_core
