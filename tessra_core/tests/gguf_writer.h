// Test-only GGUF writer: lays out well-formed files of any version, metadata
// and tensors, and deliberately broken ones (declared counts that lie, raw
// value bytes, raw directory entries, byte overrides, truncation). Not part of
// the library: the system only reads GGUF files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/io/gguf_file.h"

namespace tessra_core::gguf_file {

// Little-endian byte encoder; lengths are u32 in version 1 and u64 otherwise
// (a V1 length above 2^32 - 1 is cut to its low 32 bits).
class GgufBytes {
 public:
  explicit GgufBytes(uint32_t version = 3) : version_(version) {}

  GgufBytes& u8(uint8_t v);
  GgufBytes& u16(uint16_t v);
  GgufBytes& u32(uint32_t v);
  GgufBytes& u64(uint64_t v);
  GgufBytes& f32(float v);
  GgufBytes& f64(double v);
  GgufBytes& len(uint64_t v);
  // A length, then the bytes as they are.
  GgufBytes& str(std::string_view s);
  GgufBytes& raw(std::span<const uint8_t> b);
  GgufBytes& raw(std::string_view b);
  // A value's encoding without its type code. An array's element type is its
  // first element's type (U8 when empty); elements of another type are
  // encoded as they are, which makes a broken file.
  GgufBytes& value(const Value& v);
  // An array header: element type code and count.
  GgufBytes& array_header(uint32_t elem_code, uint64_t count);

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  uint32_t version_;
  std::vector<uint8_t> out_;
};

class GgufWriter {
 public:
  explicit GgufWriter(uint32_t version = 3) : version_(version) {}

  // Header fields written instead of the true ones.
  GgufWriter& magic(uint32_t v);
  GgufWriter& declared_tensor_count(uint64_t n);
  GgufWriter& declared_kv_count(uint64_t n);
  // Alignment used to place the tensor data (default 32). Does not add the
  // "general.alignment" key: add it with kv() when the file should say so.
  GgufWriter& alignment(uint64_t a);

  // A metadata entry with the value's own type code.
  GgufWriter& kv(std::string key, const Value& v);
  // A metadata entry with any type code and any encoded bytes after it.
  GgufWriter& kv_raw(std::string key, uint32_t type_code, std::vector<uint8_t> encoded);

  // A tensor with its data: dims in file order (innermost first); its offset
  // is the next multiple of the alignment in the data section.
  GgufWriter& tensor(std::string name, GgmlDType dtype, std::vector<uint64_t> file_dims,
                     std::vector<uint8_t> data);
  // A directory entry only, every field as given (n_dims need not match the
  // number of dims written); no data is laid out for it.
  GgufWriter& tensor_entry(std::string name, uint32_t n_dims, std::vector<uint64_t> file_dims,
                           uint32_t type_code, uint64_t offset);

  // Where the sections of the last bytes() call start.
  struct Layout {
    std::size_t metadata_start = 0;
    std::vector<std::size_t> kv_starts;
    std::size_t directory_start = 0;
    std::vector<std::size_t> tensor_starts;
    std::size_t directory_end = 0;
    std::size_t data_start = 0;
    std::vector<uint64_t> tensor_offsets;  // of the tensors with data, in order
    std::size_t end = 0;
  };

  std::vector<uint8_t> bytes();
  const Layout& layout() const { return layout_; }

 private:
  struct Tensor {
    std::string name;
    uint32_t n_dims;
    std::vector<uint64_t> file_dims;
    uint32_t type_code;
    std::optional<uint64_t> offset;  // absent: placed by the writer
    std::vector<uint8_t> data;
  };
  struct Kv {
    std::string key;
    uint32_t type_code;
    std::vector<uint8_t> encoded;
  };

  uint32_t version_;
  uint32_t magic_ = kGgufMagic;
  std::optional<uint64_t> tensor_count_;
  std::optional<uint64_t> kv_count_;
  uint64_t alignment_ = 32;
  std::vector<Kv> kvs_;
  std::vector<Tensor> tensors_;
  Layout layout_;
};

// Byte overrides on a built file.
void put_u32(std::vector<uint8_t>& bytes, std::size_t pos, uint32_t v);
void put_u64(std::vector<uint8_t>& bytes, std::size_t pos, uint64_t v);
std::vector<uint8_t> truncated(const std::vector<uint8_t>& bytes, std::size_t n);

// Deterministic filler bytes for tensor data.
std::vector<uint8_t> pattern_bytes(std::size_t n, uint8_t seed);

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace tessra_core::gguf_file
