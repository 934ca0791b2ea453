// Safetensors files: reading memory-mapped weight files into tensors, and
// writing tensors out in the same format.
//
// File layout (all integers little-endian):
//   bytes 0..8         N, the header length, unsigned 64-bit
//   bytes 8..8+N       the header: UTF-8 text of one JSON object
//   bytes 8+N..end     the data area: the bytes of all tensors, back to back
// The header has one member per tensor, keyed by its name:
//   {"dtype": "F32", "shape": [2, 3], "data_offsets": [begin, end]}
// (offsets relative to the data area, end exclusive), plus an optional
// "__metadata__" object of text values. A tensor's bytes are its elements in
// row-major order, each in the little-endian form of its type.
//
// Every read validates the whole header before any tensor is handed out (see
// SafeTensors::deserialize); failures are SafeTensorsFormat errors, never
// exceptions. Files are mapped read-only and never read whole: a tensor's
// bytes are touched only when that tensor is loaded, then copied once into
// the tensor's own storage, so loaded tensors outlive their file set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/io/mmap.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

// The element types of the file format, in the format's own order (the writer
// sorts by it). Only some have a library DType; see try_from and convert.
enum class SafeTensorsDType : uint8_t {
  BOOL,
  F4,
  F6_E2M3,
  F6_E3M2,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  F8_E8M0,
  F8_E4M3FNUZ,
  F8_E5M2FNUZ,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  C64,
  F64,
  I64,
  U64,
};

inline constexpr std::size_t kSafeTensorsDTypeCount = 22;

// The name the format uses ("F8_E4M3", "BOOL", ...); also the debug text.
std::string_view to_string(SafeTensorsDType dtype);
// The type of an exact (upper-case) format name; none for any other text.
std::optional<SafeTensorsDType> safetensors_dtype_from_name(std::string_view name);
// Width of one element in bits: 4 for F4, 6 for the F6 kinds, 8 to 64 otherwise.
std::size_t bitsize(SafeTensorsDType dtype);

// The strict mapping from a stored type to the DType that holds it unchanged
// (DType::try_from): U8, F8_E4M3, I16, F16, BF16, I32, U32, F32, F64, I64 and
// the four storage-only kinds F4, F6_E2M3, F6_E3M2, F8_E8M0. Every other type,
// U16 included, fails with "unsupported safetensor dtype {name}".
[[nodiscard]] Result<DType> try_from(SafeTensorsDType dtype);

// One tensor as the reader hands it out. `data` borrows from the mapped file
// (or buffer) it was read from and is valid only while that lives.
struct TensorView {
  SafeTensorsDType dtype;
  std::vector<std::size_t> shape;
  std::span<const uint8_t> data;
};

namespace detail {
// Lets the name tables be probed with a string_view without making a string.
struct SafeTensorsNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
}  // namespace detail

// A validated header over one file's bytes. Holds no bytes of its own: the
// views point into the buffer given to deserialize, which must outlive this
// object. Immutable after construction; safe to read from several threads.
class SafeTensors {
 public:
  static constexpr std::size_t kMaxHeaderSize = 100'000'000;

  // Parses and validates a whole file image. Checks, in order (each failure a
  // SafeTensorsFormat error with the message shown):
  //  1. at least 8 bytes                                  "header too small"
  //  2. N at most kMaxHeaderSize                          "header too large"
  //  3. 8 + N within the buffer                           "invalid header length"
  //  4. the header is UTF-8                               "invalid UTF-8 in header: {detail}"
  //     and one JSON object of the form above             "invalid JSON in header: {detail}"
  //     (dtype names match exactly; sizes and offsets are unsigned integers)
  //  5. ordered by offsets, the tensors tile the data area from 0 with no gap
  //     or overlap and no end before its begin           "invalid offset for tensor `{name}`"
  //  6. element count x bit width is a whole number of bytes, equal to
  //     end - begin; no overflow on the way              (three messages, see the .cpp)
  //  7. the data area ends exactly at the end of the buffer
  //                                                       "incomplete metadata, file not fully
  //                                                       covered"
  [[nodiscard]] static Result<SafeTensors> deserialize(std::span<const uint8_t> buffer);

  // The view of one tensor; SafeTensorsFormat "tensor `{name}` not found".
  [[nodiscard]] Result<TensorView> tensor(std::string_view name) const;
  // Every tensor with its view, in data-offset order.
  std::vector<std::pair<std::string, TensorView>> tensors() const;
  // Tensor names in data-offset order.
  std::vector<std::string> names() const;
  std::size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The "__metadata__" member, when the header has one.
  const std::optional<std::map<std::string, std::string>>& metadata() const { return metadata_; }

 private:
  struct Entry {
    std::string name;
    SafeTensorsDType dtype;
    std::vector<std::size_t> shape;
    std::size_t begin;
    std::size_t end;
  };

  TensorView view_of(const Entry& e) const;

  std::span<const uint8_t> data_;  // the data area
  std::vector<Entry> entries_;     // in data-offset order
  std::unordered_map<std::string, std::size_t, detail::SafeTensorsNameHash, std::equal_to<>> index_;
  std::optional<std::map<std::string, std::string>> metadata_;
};

// A set of safetensors files mapped read-only, with a routing table from
// tensor name to the file holding it. Built once by multi and never changed;
// share it between threads freely (get and load only read). Move-only;
// dropping it unmaps every file, which invalidates views but not tensors.
class MmapedSafetensors {
 public:
  // Maps and validates each file in order. A name held by several files
  // routes to the last of them. The first failure ends the call and releases
  // the maps made so far: a file that cannot be opened or mapped gives the
  // I/O error, a header that fails validation its SafeTensorsFormat error,
  // each wrapped with the file's path. An empty list gives an empty set.
  [[nodiscard]] static Result<MmapedSafetensors> multi(
      std::span<const std::filesystem::path> paths);

  // The view of a tensor, borrowing from this set. A name no file holds:
  // "cannot find tensor {name}".
  [[nodiscard]] Result<TensorView> get(std::string_view name) const;
  // get, then convert; get's failure is returned unchanged.
  [[nodiscard]] Result<Tensor> load(std::string_view name, Device device) const;

  // The mapped files, in the order their paths were given.
  std::size_t file_count() const { return files_.size(); }

 private:
  struct File {
    MappedFile map;
    SafeTensors header;  // views point into `map`
  };

  std::vector<File> files_;
  std::unordered_map<std::string, std::size_t, detail::SafeTensorsNameHash, std::equal_to<>>
      routing_;
};

// A new tensor holding a copy of the view's bytes, with the view's shape:
//  - U8, F8_E4M3, I16, F16, BF16, I32, U32, F32, F64, I64: the same type;
//  - U16: U32, each value zero-extended;
//  - F4, F6_E2M3, F6_E3M2, F8_E8M0: the matching storage-only DType holding
//    the bytes unchanged; on a CUDA or Metal device "CUDA support not
//    compiled" / "Metal support not compiled";
//  - anything else: "unsupported safetensor dtype {name}".
// The bytes need no particular alignment. The view must satisfy the header
// rules (SafeTensors guarantees it); a byte count that does not fit the shape
// is refused with the creation error, never read past.
[[nodiscard]] Result<Tensor> convert(const TensorView& view, Device device);

// The tensor's elements in row-major logical order, little-endian, element
// count x element size bytes (strides and offset honoured). A storage-only
// tensor fails with "Internal error: dtype mismatch in storage".
[[nodiscard]] Result<std::vector<uint8_t>> convert_back(const Tensor& tensor);

// Writes the tensors, and the metadata when given, as a safetensors file at
// `path`. Tensors are stored sorted by element type (in descending format
// order: "U64" first, "BOOL" last), then by name in byte order; the header
// lists "__metadata__" first, then the tensors in that order, padded with
// spaces to a multiple of 8 bytes.
//
// Nothing is written when a tensor is of a storage-only type (the
// convert_back error) or when two tensors share a name or a tensor is named
// "__metadata__" (either would make the file unreadable). The bytes go to a
// new file ".tmp" + 6 random characters in the target's folder, which is
// flushed to disk and then renamed onto `path`: the target is replaced only
// by a complete file, and on any failure the temporary file is removed and
// the target left as it was. Write failures are SafeTensorsFormat errors
// "I/O error: {detail}", a header that cannot be encoded "JSON error: {detail}".
[[nodiscard]] Result<void> save_safetensors(
    std::span<const std::pair<std::string, Tensor>> tensors,
    const std::optional<std::map<std::string, std::string>>& metadata,
    const std::filesystem::path& path);

}  // namespace tessra_core
