// Reader of GGUF model files, versions 1 to 3: header, metadata, tensor
// directory and the placement of the tensor data.
//
// The reader works on a byte source (ByteReader over a std::span): in the
// application that span is a MappedFile, in tests an in-memory buffer, so the
// tensor data is never copied into the heap by the reader. Every count and
// length read from the file is checked against its limit and against the bytes
// left before anything is allocated on its strength; every failure is an
// Error value and no partial Content is ever returned.
//
// The records live in the nested namespace gguf_file because the old
// GGML-family reader has records of the same names (Content, Magic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/shape.h"

namespace tessra_core {
class MappedFile;
class QTensor;  // quantized/qtensor.h
}  // namespace tessra_core

namespace tessra_core::gguf_file {

// Limits that keep a damaged or hostile file from asking for large
// allocations: counts, string lengths and array lengths; dims per tensor;
// array nesting depth; the alignment of the tensor data when the metadata
// does not set one.
inline constexpr uint64_t kMaxCount = uint64_t{1} << 30;
inline constexpr uint32_t kMaxDims = 4;
inline constexpr uint32_t kMaxDepth = 64;
inline constexpr uint64_t kDefaultAlignment = 32;

// The file magic: "GGUF" read as a little-endian u32.
inline constexpr uint32_t kGgufMagic = 0x46554747;

enum class Magic : uint8_t { Gguf };

// Accepts 0x46554747 and its byte-swapped form 0x47475546; anything else fails
// with "unknown magic 0x{:08x}".
[[nodiscard]] Result<Magic> magic_try_from(uint32_t value);
// Debug text: "Gguf".
std::string_view to_string(Magic magic);

// V1 stores lengths, counts and dims as u32; V2 and V3 as u64 and are read
// identically.
enum class GgufVersion : uint8_t { V1, V2, V3 };
// Debug text: "V1", "V2", "V3".
std::string_view to_string(GgufVersion version);

// The value types of metadata. The declaration order is not the file's type
// code: value_type_from_u32 translates.
enum class ValueType : uint8_t {
  U8,
  I8,
  U16,
  I16,
  U32,
  I32,
  U64,
  I64,
  F32,
  F64,
  Bool,
  String,
  Array,
};

// File type code (0..12) to ValueType; a larger code fails with
// "unrecognized value-type 0x{:06x}" (0x and at least six hex digits).
[[nodiscard]] Result<ValueType> value_type_from_u32(uint32_t code);
// The file type code of a ValueType.
uint32_t value_type_code(ValueType type);
// The smallest number of bytes a value of this type can take in a file of this
// version (an empty string, an empty array): used to check counts against the
// bytes left before reading.
uint64_t min_disk_size(ValueType type, GgufVersion version);
// Debug text: the variant name ("U8", "Bool", "Array", ...).
std::string_view to_string(ValueType type);

// A metadata value: one of thirteen kinds, in ValueType order. Copying makes a
// deep copy. Construct it from a value of the exact C++ type
// (Value(uint32_t{7}), Value(true), Value(std::string("x")),
// Value(Value::Array{...})).
class Value {
 public:
  using Array = std::vector<Value>;
  using Storage = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                               int64_t, float, double, bool, std::string, Array>;

  Value(uint8_t v) : v_(v) {}
  Value(int8_t v) : v_(v) {}
  Value(uint16_t v) : v_(v) {}
  Value(int16_t v) : v_(v) {}
  Value(uint32_t v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::move(v)) {}

  ValueType value_type() const { return static_cast<ValueType>(v_.index()); }
  const Storage& storage() const { return v_; }

  // Typed accessors. Each accepts only the kinds listed and otherwise fails
  // with the message shown, followed by this value's debug text. None converts
  // between signed and unsigned or between integers and floats.
  [[nodiscard]] Result<uint32_t> to_u32() const;  // U32; "not a u32 {}"
  [[nodiscard]] Result<int32_t> to_i32() const;   // I32; "not a i32 {}"
  [[nodiscard]] Result<float> to_f32() const;     // F32; "not a f32 {}"
  // U8, U16, U32, U64 and Bool (false 0, true 1) widened to u64;
  // "not a u64 or upcastable to u64 {}".
  [[nodiscard]] Result<uint64_t> to_u64() const;
  // String; "not a string {}". The view borrows from this value.
  [[nodiscard]] Result<std::string_view> to_string() const;
  // Array; "not a vec {}". The span borrows from this value.
  [[nodiscard]] Result<std::span<const Value>> to_vec() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// Debug text: the kind's name and the payload in parentheses: U32(7),
// F32(0.5), F64(1.0), Bool(true), String("a\"b"), Array([U8(1), U8(2)]).
std::string debug_text(const Value& value);

// Where a tensor's bytes are and how to read them.
struct TensorInfo {
  GgmlDType dtype;
  // Outermost dimension first (the file stores the innermost first).
  Shape shape;
  // Position of the first byte relative to Content::data_offset.
  uint64_t offset;

  // The product of the dims; fails when it does not fit in 64 bits.
  [[nodiscard]] Result<uint64_t> elem_count() const;
  // Bytes the tensor takes in its block format: (elements / block size) x
  // bytes per block. Fails when the element count is not a multiple of the
  // block size ("the number of elements {} is not divisible by the block size
  // {}") or when a count does not fit in 64 bits.
  [[nodiscard]] Result<uint64_t> size_in_bytes() const;
  // The tensor's bytes inside `file` (the whole file, as read by
  // Content::read) at data_offset + offset: a view of exactly
  // size_in_bytes() bytes. Fails with "tensor needs {} bytes at offset {}, only
  // {} remaining in file" when they do not all lie inside the file (an offset
  // sum past 2^64 - 1 counts as 2^64 - 1). A tensor of zero bytes gives an
  // empty view wherever its offset points.
  [[nodiscard]] Result<std::span<const uint8_t>> bytes(std::span<const uint8_t> file,
                                                       uint64_t data_offset) const;

  // The tensor as a QTensor in its stored format (include quantized/qtensor.h
  // to call these). The bytes are located as bytes() does and fail with its
  // messages; qtensor_from_ggml's errors follow (Q8_1 and Q8K are refused).
  // This form copies the bytes out of `file`.
  [[nodiscard]] Result<QTensor> read(std::span<const uint8_t> file, uint64_t data_offset,
                                     Device device) const;
  // This form copies nothing: the QTensor reads its records in place from the
  // mapping and holds a reference to `file`, which stays mapped as long as any
  // tensor read from it lives.
  [[nodiscard]] Result<QTensor> read(const std::shared_ptr<const MappedFile>& file,
                                     uint64_t data_offset, Device device) const;

  friend bool operator==(const TensorInfo&, const TensorInfo&) = default;
};

// A read cursor over a byte source, behaving like an open file: it can seek
// anywhere (past the end included); a read that needs bytes past the end fails
// with the I/O error "failed to fill whole buffer" and leaves the position
// unspecified. All integers are little-endian. Borrows the bytes; not
// thread-safe.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t position() const { return pos_; }
  uint64_t size() const { return bytes_.size(); }
  // Bytes after the position, 0 when the position lies past the end.
  uint64_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  void seek(uint64_t position) { pos_ = position; }

  // The next n bytes as a view into the source.
  [[nodiscard]] Result<std::span<const uint8_t>> read_bytes(uint64_t n);
  [[nodiscard]] Result<uint8_t> read_u8();
  [[nodiscard]] Result<uint16_t> read_u16();
  [[nodiscard]] Result<uint32_t> read_u32();
  [[nodiscard]] Result<uint64_t> read_u64();

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// A length or count: u32 in V1, u64 in V2 and V3.
[[nodiscard]] Result<uint64_t> read_length(ByteReader& reader, GgufVersion version);
// A string: its length (at most 2^30 and at most the bytes left), its bytes
// with trailing zero bytes dropped, decoded as UTF-8 with each invalid
// sequence replaced by U+FFFD.
[[nodiscard]] Result<std::string> read_string(ByteReader& reader, GgufVersion version);
// One value of the given type at the given array nesting depth (0 for a
// metadata value; arrays read their elements at depth + 1, at most 64).
[[nodiscard]] Result<Value> read_value(ByteReader& reader, ValueType type, GgufVersion version,
                                       uint32_t depth);

// The header, metadata and tensor directory of a GGUF file. Owns everything
// it holds and refers to no file; the maps' iteration order means nothing.
struct Content {
  GgufVersion version;
  std::unordered_map<std::string, Value> metadata;
  std::unordered_map<std::string, TensorInfo> tensor_infos;
  // Absolute file position of the first byte of the tensor data: the end of
  // the directory rounded up to the alignment ("general.alignment" when it is
  // a non-negative U8/U16/U32/I8/I16/I32, else 32). May lie past the end of
  // the file when the file holds no tensor data.
  uint64_t data_offset;

  // Reads from the reader's position, which is the start of the file (all
  // positions, data_offset included, are positions in the reader's source).
  // On success the reader is left at the end of the tensor directory. Does not
  // check the tensors' offsets or sizes against the file: TensorInfo::bytes
  // does that for each tensor as it is used.
  [[nodiscard]] static Result<Content> read(ByteReader& reader);
  // The same over a whole file held in memory or mapped.
  [[nodiscard]] static Result<Content> read(std::span<const uint8_t> file);
};

}  // namespace tessra_core::gguf_file
