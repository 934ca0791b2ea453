// GGUF tensors read back as quantized tensors, copied from a byte buffer or
// borrowed from a memory-mapped file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "quantized/repack.h"
#include "resident_pages.h"
#include "tessra_core/io/mmap.h"
#include "tessra_core/io/gguf_file.h"
#include "tessra_core/quantized/qtensor.h"
#include "unwrap.h"

namespace tessra_core::gguf_file {
namespace {

namespace fs = std::filesystem;

// The types a file's tensor may have (Q8_1 and Q8K are refused on reading).
constexpr GgmlDType kReadableTypes[] = {
    GgmlDType::F32,  GgmlDType::F16,  GgmlDType::BF16, GgmlDType::Q4_0, GgmlDType::Q4_1,
    GgmlDType::Q5_0, GgmlDType::Q5_1, GgmlDType::Q8_0, GgmlDType::Q2K,  GgmlDType::Q3K,
    GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K,
};

std::string error_of(const auto& result) {
  if (result) return "<succeeded>";
  return result.error().message();
}

// The records of n random values quantized to t, as a file stores them.
std::vector<uint8_t> encoded_values(GgmlDType t, std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> xs(n);
  for (float& x : xs) x = dist(rng);
  auto s = cpu_zeros(t, n);
  s->from_float(xs);
  return std::vector<uint8_t>(s->as_ptr(), s->as_ptr() + s->storage_size_in_bytes());
}

// The values the records decode to, through a storage built from them.
std::vector<float> decoded(GgmlDType t, const std::vector<uint8_t>& bytes, std::size_t n) {
  Vec<uint8_t> aligned(bytes.begin(), bytes.end());
  auto s = ok(from_data(t, aligned));
  const Vec<float> v = *ok(s->dequantize(n)).get_if<float>();
  return std::vector<float>(v.begin(), v.end());
}

std::vector<float> values_of(const QTensor& q) {
  return ok(ok(ok(q.dequantize(Device::cpu())).flatten_all()).to_vec1<float>());
}

fs::path temp_file(const std::string& name) {
  return fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()) + ".gguf");
}

struct Written {
  GgmlDType dtype;
  std::vector<uint64_t> file_dims;  // innermost first
  std::vector<uint8_t> bytes;
  std::size_t n;
};

std::vector<Written> one_tensor_per_type() {
  std::vector<Written> out;
  uint32_t seed = 1;
  for (GgmlDType t : kReadableTypes) {
    const std::size_t row = 2 * block_size(t) > 64 ? 2 * block_size(t) : 64;
    const std::size_t rows = 3;
    out.push_back({t, {row, rows}, encoded_values(t, row * rows, seed++), row * rows});
  }
  return out;
}

std::string name_of(GgmlDType t) { return "w." + std::string(to_string(t)); }

// ---------------------------------------------------------------------------

TEST(GgufTensorRead, EveryTypeReadsBackExactly) {
  GgufWriter w(3);
  const std::vector<Written> tensors = one_tensor_per_type();
  for (const Written& t : tensors) w.tensor(name_of(t.dtype), t.dtype, t.file_dims, t.bytes);
  const std::vector<uint8_t> file = w.bytes();
  const fs::path path = temp_file("every-type");
  write_file(path, file);
  auto mapped = std::make_shared<const MappedFile>(ok(MappedFile::open(path)));
  fs::remove(path);

  const Content content = ok(Content::read(file));
  for (const Written& t : tensors) {
    SCOPED_TRACE(to_string(t.dtype));
    const TensorInfo& info = content.tensor_infos.at(name_of(t.dtype));
    const QTensor copied = ok(info.read(file, content.data_offset, Device::cpu()));
    const QTensor borrowed = ok(info.read(mapped, content.data_offset, Device::cpu()));
    const std::vector<float> want = decoded(t.dtype, t.bytes, t.n);
    for (const QTensor* q : {&copied, &borrowed}) {
      EXPECT_EQ(q->dtype(), t.dtype);
      EXPECT_EQ(q->shape(), (Shape{t.file_dims[1], t.file_dims[0]}));
      const auto data = ok(q->data());
      ASSERT_EQ(data.size(), t.bytes.size());
      EXPECT_EQ(std::memcmp(data.data(), t.bytes.data(), data.size()), 0);
      EXPECT_EQ(values_of(*q), want);
    }
    // The copy owns its bytes; the mapped read points into the mapping.
    const uint8_t* in_copy = ok(copied.data()).data();
    EXPECT_FALSE(in_copy >= file.data() && in_copy < file.data() + file.size());
    EXPECT_EQ(ok(borrowed.data()).data(), mapped->data() + content.data_offset + info.offset);
  }
}

// Repacking a mapped weight gives back the resident pages wholly inside its
// bytes; the neighbours' pages and the heap copy are untouched, and the
// products and later reads of the original bytes give the same values.
TEST(GgufTensorRead, RepackingReleasesTheMappedPagesOfTheWeight) {
  constexpr std::size_t kRows = 64, kCols = 1024;
  const std::vector<uint8_t> head = encoded_values(GgmlDType::Q4K, 256, 11);
  const std::vector<uint8_t> weight = encoded_values(GgmlDType::Q4K, kRows * kCols, 12);
  GgufWriter w(3);
  w.tensor("head", GgmlDType::Q4K, {256, 1}, head);
  w.tensor("w", GgmlDType::Q4K, {kCols, kRows}, weight);
  w.tensor("tail", GgmlDType::Q4K, {256, 1}, head);
  const std::vector<uint8_t> file = w.bytes();
  const fs::path path = temp_file("release");
  write_file(path, file);
  auto mapped = std::make_shared<const MappedFile>(ok(MappedFile::open(path)));
  fs::remove(path);
  const Content content = ok(Content::read(mapped->span()));
  const QTensor copied = ok(content.tensor_infos.at("w").read(file, content.data_offset,
                                                              Device::cpu()));
  const QTensor borrowed = ok(content.tensor_infos.at("w").read(mapped, content.data_offset,
                                                                Device::cpu()));
  const QTensor head_q = ok(content.tensor_infos.at("head").read(mapped, content.data_offset,
                                                                 Device::cpu()));

  const std::size_t ps = page_size();
  const uint8_t* begin = ok(borrowed.data()).data();
  const uint8_t* end = begin + weight.size();
  const uint8_t* first = mapped->data() + (begin - mapped->data() + ps - 1) / ps * ps;
  const uint8_t* last = mapped->data() + (end - mapped->data()) / ps * ps;
  ASSERT_GE(last - first, static_cast<std::ptrdiff_t>(4 * ps));  // the file must cover pages
  volatile uint8_t sink = 0;
  for (std::size_t i = 0; i < mapped->size(); i += ps) sink = sink + mapped->data()[i];
  sink = sink + mapped->data()[mapped->size() - 1];
  for (const uint8_t* p = mapped->data(); p < mapped->data() + mapped->size(); p += ps) {
    ASSERT_TRUE(page_present(p));
  }

  constexpr std::size_t kM = 3;
  std::vector<float> lhs(kM * kCols);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : lhs) x = dist(rng);
  auto product = [&](const QTensor& q) {
    std::vector<float> out(kM * kRows, -1.0f);
    EXPECT_TRUE(try_matmul_f32_with(X86Level::Avx2, UnitKernel::Portable, q.storage().cpu(),
                                    q.packed_cache(), {kM, kCols, kRows}, lhs, out));
    return out;
  };
  const std::vector<float> want = product(copied);
  EXPECT_EQ(product(borrowed), want);

  for (const uint8_t* p = mapped->data(); p < mapped->data() + mapped->size(); p += ps) {
    const bool inside = p >= first && p < last;
    EXPECT_EQ(page_present(p), !inside) << "page at " << (p - mapped->data());
  }
  // A second product reads the tiles only; the original bytes still read
  // back, paged in again from the file.
  EXPECT_EQ(product(borrowed), want);
  EXPECT_FALSE(page_present(first));
  EXPECT_EQ(values_of(borrowed), values_of(copied));
  EXPECT_EQ(std::memcmp(ok(borrowed.data()).data(), weight.data(), weight.size()), 0);
  EXPECT_EQ(values_of(head_q), decoded(GgmlDType::Q4K, head, 256));
}

TEST(GgufTensorRead, MappedTensorsKeepTheMappingAlive) {
  const std::vector<uint8_t> bytes = encoded_values(GgmlDType::Q4K, 2 * 256, 7);
  GgufWriter w(3);
  w.tensor("t", GgmlDType::Q4K, {256, 2}, bytes);
  const fs::path path = temp_file("keep-alive");
  write_file(path, w.bytes());
  auto mapped = std::make_shared<const MappedFile>(ok(MappedFile::open(path)));
  fs::remove(path);
  const Content content = ok(Content::read(mapped->span()));
  std::weak_ptr<const MappedFile> watch = mapped;

  std::optional<QTensor> q =
      ok(content.tensor_infos.at("t").read(mapped, content.data_offset, Device::cpu()));
  mapped.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(values_of(*q), decoded(GgmlDType::Q4K, bytes, 512));
  q.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(GgufTensorRead, UnalignedDataIsCopiedFromTheMapping) {
  // With an alignment of 1 a tensor may start at an odd position, where its
  // records cannot be read in place.
  const std::vector<uint8_t> bytes = encoded_values(GgmlDType::F32, 5, 8);
  GgufWriter w(3);
  w.alignment(1).kv("general.alignment", Value(uint32_t{1}));
  w.tensor("a", GgmlDType::Q8_0, {32}, encoded_values(GgmlDType::Q8_0, 32, 9));
  w.tensor("b", GgmlDType::F32, {5}, bytes);
  const fs::path path = temp_file("unaligned");
  write_file(path, w.bytes());
  auto mapped = std::make_shared<const MappedFile>(ok(MappedFile::open(path)));
  fs::remove(path);
  const Content content = ok(Content::read(mapped->span()));
  const TensorInfo& info = content.tensor_infos.at("b");
  const uint8_t* at = mapped->data() + content.data_offset + info.offset;
  ASSERT_NE(reinterpret_cast<uintptr_t>(at) % 4, 0u);

  const QTensor q = ok(info.read(mapped, content.data_offset, Device::cpu()));
  EXPECT_NE(ok(q.data()).data(), at);
  EXPECT_EQ(values_of(q), decoded(GgmlDType::F32, bytes, 5));
  const QTensor c = ok(info.read(mapped->span(), content.data_offset, Device::cpu()));
  EXPECT_EQ(values_of(c), decoded(GgmlDType::F32, bytes, 5));
}

TEST(GgufTensorRead, RefusedTensors) {
  GgufWriter w(3);
  const uint32_t q4k = ggml_type_code(GgmlDType::Q4K);
  w.tensor_entry("q4k_1000", 1, {1000}, q4k, 0);
  w.tensor_entry("scalar_q4k", 0, {}, q4k, 0);
  w.tensor_entry("q8_1", 1, {32}, ggml_type_code(GgmlDType::Q8_1), 0);
  w.tensor_entry("q8k", 1, {256}, ggml_type_code(GgmlDType::Q8K), 0);
  w.tensor_entry("past_end", 1, {257}, 0, 0);
  w.tensor_entry("overflow", 1, {1}, 0, std::numeric_limits<uint64_t>::max() - 8);
  w.tensor("data", GgmlDType::F32, {256}, encoded_values(GgmlDType::F32, 256, 3));
  const std::vector<uint8_t> file = w.bytes();
  const Content content = ok(Content::read(file));
  auto read = [&](const char* name) {
    return content.tensor_infos.at(name).read(file, content.data_offset, Device::cpu());
  };
  EXPECT_EQ(error_of(read("q4k_1000")),
            "the number of elements 1000 is not divisible by the block size 256");
  EXPECT_EQ(error_of(read("scalar_q4k")),
            "the number of elements 1 is not divisible by the block size 256");
  EXPECT_EQ(error_of(read("q8_1")), "quantized type Q8_1 is not supported yet");
  EXPECT_EQ(error_of(read("q8k")), "quantized type Q8K is not supported yet");
  const uint64_t start = content.data_offset;
  EXPECT_EQ(error_of(read("past_end")),
            "tensor needs 1028 bytes at offset " + std::to_string(start) + ", only 1024 remaining in file");
  EXPECT_EQ(error_of(read("overflow")),
            "tensor needs 4 bytes at offset 18446744073709551615, only 0 remaining in file");
  EXPECT_EQ(error_of(content.tensor_infos.at("data").read(file, content.data_offset,
                                                          Device::cuda())),
            Error::no_cuda_support().message());
  // The last tensor ends exactly at the end of the file.
  EXPECT_EQ(ok(read("data")).shape(), (Shape{256}));
}

TEST(GgufTensorRead, ScalarsAndEmptyTensors) {
  GgufWriter w(3);
  w.tensor("scalar", GgmlDType::F32, {}, encoded_values(GgmlDType::F32, 1, 4));
  w.tensor_entry("empty", 2, {256, 0}, ggml_type_code(GgmlDType::Q4K), 1u << 30);
  const std::vector<uint8_t> file = w.bytes();
  const Content content = ok(Content::read(file));
  // A tensor without dimensions holds one value: its 4 bytes are found, and
  // the quantized tensor then refuses a shape without dimensions.
  EXPECT_EQ(error_of(content.tensor_infos.at("scalar").read(file, content.data_offset,
                                                            Device::cpu())),
            "scalar tensor cannot be quantized []");
  // A dimension of 0 reads nothing, wherever its offset points.
  const QTensor empty =
      ok(content.tensor_infos.at("empty").read(file, content.data_offset, Device::cpu()));
  EXPECT_EQ(empty.shape(), (Shape{0, 256}));
  EXPECT_EQ(ok(empty.data()).size(), 0u);
}

TEST(QTensorFromGgml, UsesTheLeadingBytesAndRefusesShortOnes) {
  const std::vector<uint8_t> bytes = encoded_values(GgmlDType::Q8_0, 64, 5);
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end(), 10, 0xEE);
  const QTensor q = ok(qtensor_from_ggml(GgmlDType::Q8_0, longer, {2, 32}, Device::cpu()));
  EXPECT_EQ(ok(q.data()).size(), bytes.size());
  EXPECT_EQ(values_of(q), decoded(GgmlDType::Q8_0, bytes, 64));

  EXPECT_EQ(error_of(qtensor_from_ggml(GgmlDType::Q8_0, std::span(bytes).first(67), {2, 32},
                                       Device::cpu())),
            "tensor data holds 67 bytes, 68 are needed");
  EXPECT_EQ(error_of(qtensor_from_ggml(GgmlDType::Q8_0, bytes, {2, 32}, Device::metal())),
            Error::no_metal_support().message());
  EXPECT_EQ(error_of(qtensor_from_ggml(GgmlDType::Q8_0, bytes, {uint64_t{1} << 40, 1u << 30, 32},
                                       Device::cpu())),
            "the number of elements of [1099511627776, 1073741824, 32] does not fit in 64 bits");
  EXPECT_EQ(error_of(qtensor_from_ggml(GgmlDType::Q8_0, bytes, {2, 16}, Device::cpu())),
            "quantized tensor must have their last dim divisible by block size [2, 16] 32");

  // Bytes at an odd address are copied all the same.
  std::vector<uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), bytes.begin(), bytes.end());
  const QTensor s =
      ok(qtensor_from_ggml(GgmlDType::Q8_0, std::span(shifted).subspan(1), {64}, Device::cpu()));
  EXPECT_EQ(values_of(s), decoded(GgmlDType::Q8_0, bytes, 64));
}

}  // namespace
}  // namespace tessra_core::gguf_file
