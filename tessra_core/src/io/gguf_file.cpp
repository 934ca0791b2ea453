#include "tessra_core/io/gguf_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "support/number_text.h"
#include "support/utf8.h"

namespace tessra_core::gguf_file {

static_assert(std::endian::native == std::endian::little,
              "GGUF fields are little-endian and are read by plain copies");

namespace {

// What a short read reports, like a file that ends before the bytes it was asked for.
Error end_of_file() { return Error::io("failed to fill whole buffer"); }

std::string hex(uint64_t v, std::size_t min_digits) {
  std::array<char, 16> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, 16);
  std::string digits(buf.data(), r.ptr);
  if (digits.size() < min_digits) digits.insert(0, min_digits - digits.size(), '0');
  return digits;
}

std::string dec(uint64_t v) { return std::to_string(v); }

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// UTF-8 decoding that never fails: each maximal prefix of a well-formed
// sequence that cannot be completed, and each byte that cannot start one,
// becomes one U+FFFD.
std::string decode_utf8_lossy(std::span<const uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Nearly every string is well formed (a vocabulary holds hundreds of
  // thousands): find the first bad byte, and copy in one piece up to it.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  while (i < s.size()) {
    const Utf8Step step = decode_utf8_step(s, i);
    if (!step.ok()) break;
    i += step.length;
  }
  std::string out(s.substr(0, i));
  if (i == s.size()) return out;
  out.reserve(s.size());
  while (i < s.size()) {
    const Utf8Step step = decode_utf8_step(s, i);
    if (step.ok()) {
      out.append(s.substr(i, step.length));
    } else {
      append_replacement(out);
    }
    i += step.length;
  }
  return out;
}

template <class T>
T from_le(std::span<const uint8_t> b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// Where the tensor data starts: "general.alignment" when it is an unsigned
// 8/16/32-bit value or a non-negative signed one; 32 otherwise.
Result<uint64_t> alignment_of(const std::unordered_map<std::string, Value>& metadata) {
  uint64_t a = kDefaultAlignment;
  if (auto it = metadata.find("general.alignment"); it != metadata.end()) {
    a = std::visit(
        [](const auto& v) -> uint64_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                        std::is_same_v<T, uint32_t>) {
            return v;
          } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                               std::is_same_v<T, int32_t>) {
            return v >= 0 ? static_cast<uint64_t>(v) : kDefaultAlignment;
          } else {
            return kDefaultAlignment;
          }
        },
        it->second.storage());
  }
  // An alignment of 0 cannot place the data; it is never divided by.
  if (a == 0) {
    return tl::unexpected(
        Error::msg("gguf: general.alignment is 0, the tensor data cannot be placed"));
  }
  return a;
}

}  // namespace

// ---- magic, version and value types ----

Result<Magic> magic_try_from(uint32_t value) {
  if (value == kGgufMagic || value == 0x47475546) return Magic::Gguf;
  return tl::unexpected(Error::msg("unknown magic 0x" + hex(value, 8)));
}

std::string_view to_string(Magic) { return "Gguf"; }

std::string_view to_string(GgufVersion version) {
  switch (version) {
    case GgufVersion::V1:
      return "V1";
    case GgufVersion::V2:
      return "V2";
    case GgufVersion::V3:
      return "V3";
  }
  throw Panic("GgufVersion out of range");
}

namespace {
// Indexed by the file type code.
constexpr std::array<ValueType, 13> kTypeOfCode = {
    ValueType::U8,  ValueType::I8,  ValueType::U16,  ValueType::I16,    ValueType::U32,
    ValueType::I32, ValueType::F32, ValueType::Bool, ValueType::String, ValueType::Array,
    ValueType::U64, ValueType::I64, ValueType::F64,
};
constexpr std::array<std::string_view, 13> kValueTypeNames = {
    "U8", "I8", "U16", "I16", "U32", "I32", "U64", "I64", "F32", "F64", "Bool", "String", "Array",
};
}  // namespace

Result<ValueType> value_type_from_u32(uint32_t code) {
  if (code < kTypeOfCode.size()) return kTypeOfCode[code];
  return tl::unexpected(Error::msg("unrecognized value-type 0x" + hex(code, 6)));
}

uint32_t value_type_code(ValueType type) {
  for (uint32_t c = 0; c < kTypeOfCode.size(); ++c) {
    if (kTypeOfCode[c] == type) return c;
  }
  throw Panic("ValueType out of range");
}

uint64_t min_disk_size(ValueType type, GgufVersion version) {
  const bool v1 = version == GgufVersion::V1;
  switch (type) {
    case ValueType::U8:
    case ValueType::I8:
    case ValueType::Bool:
      return 1;
    case ValueType::U16:
    case ValueType::I16:
      return 2;
    case ValueType::U32:
    case ValueType::I32:
    case ValueType::F32:
      return 4;
    case ValueType::U64:
    case ValueType::I64:
    case ValueType::F64:
      return 8;
    case ValueType::String:
      return v1 ? 4 : 8;  // an empty string: its length
    case ValueType::Array:
      return v1 ? 8 : 12;  // element type and a zero count
  }
  throw Panic("ValueType out of range");
}

std::string_view to_string(ValueType type) {
  const auto i = static_cast<std::size_t>(type);
  if (i >= kValueTypeNames.size()) throw Panic("ValueType out of range");
  return kValueTypeNames[i];
}

// ---- Value ----

namespace {
template <class T>
Result<T> expect_kind(const Value& v, std::string_view what) {
  if (const T* p = std::get_if<T>(&v.storage())) return *p;
  return tl::unexpected(Error::msg(std::string(what) + debug_text(v)));
}
}  // namespace

Result<uint32_t> Value::to_u32() const { return expect_kind<uint32_t>(*this, "not a u32 "); }
Result<int32_t> Value::to_i32() const { return expect_kind<int32_t>(*this, "not a i32 "); }
Result<float> Value::to_f32() const { return expect_kind<float>(*this, "not a f32 "); }

Result<uint64_t> Value::to_u64() const {
  switch (value_type()) {
    case ValueType::U8:
      return std::get<uint8_t>(v_);
    case ValueType::U16:
      return std::get<uint16_t>(v_);
    case ValueType::U32:
      return std::get<uint32_t>(v_);
    case ValueType::U64:
      return std::get<uint64_t>(v_);
    case ValueType::Bool:
      return std::get<bool>(v_) ? 1 : 0;
    default:
      return tl::unexpected(Error::msg("not a u64 or upcastable to u64 " + debug_text(*this)));
  }
}

Result<std::string_view> Value::to_string() const {
  if (const auto* p = std::get_if<std::string>(&v_)) return std::string_view(*p);
  return tl::unexpected(Error::msg("not a string " + debug_text(*this)));
}

Result<std::span<const Value>> Value::to_vec() const {
  if (const auto* p = std::get_if<Array>(&v_)) return std::span<const Value>(*p);
  return tl::unexpected(Error::msg("not a vec " + debug_text(*this)));
}

std::string debug_text(const Value& value) {
  std::string payload = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<T>) {
          return float_debug_text(v);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return detail::debug_quoted(v);
        } else {
          std::string s = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) s += ", ";
            s += debug_text(v[i]);
          }
          return s + "]";
        }
      },
      value.storage());
  return std::string(gguf_file::to_string(value.value_type())) + "(" + payload + ")";
}

// ---- TensorInfo ----

Result<uint64_t> TensorInfo::elem_count() const {
  uint64_t n = 1;
  for (std::size_t d : shape.dims()) {
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(d), &n)) {
      return tl::unexpected(Error::msg("tensor of shape " + tessra_core::to_string(shape) +
                                       " has more elements than fit in 64 bits"));
    }
  }
  return n;
}

Result<uint64_t> TensorInfo::size_in_bytes() const {
  const uint64_t n = TRY(elem_count());
  const uint64_t bs = block_size(dtype);
  if (n % bs != 0) {
    return tl::unexpected(Error::msg("the number of elements " + dec(n) +
                                     " is not divisible by the block size " + dec(bs)));
  }
  uint64_t size;
  if (__builtin_mul_overflow(n / bs, static_cast<uint64_t>(block_bytes(dtype)), &size)) {
    return tl::unexpected(Error::msg("tensor of " + dec(n) + " elements of type " +
                                     std::string(tessra_core::to_string(dtype)) +
                                     " takes more bytes than fit in 64 bits"));
  }
  return size;
}

Result<std::span<const uint8_t>> TensorInfo::bytes(std::span<const uint8_t> file,
                                                   uint64_t data_offset) const {
  const uint64_t size = TRY(size_in_bytes());
  const uint64_t start = saturating_add(data_offset, offset);
  const uint64_t len = file.size();
  const uint64_t remaining = start < len ? len - start : 0;
  if (size > remaining) {
    return tl::unexpected(Error::msg("tensor needs " + dec(size) + " bytes at offset " +
                                     dec(start) + ", only " + dec(remaining) +
                                     " remaining in file"));
  }
  if (size == 0) return std::span<const uint8_t>();
  return file.subspan(start, size);
}

// ---- reading ----

Result<std::span<const uint8_t>> ByteReader::read_bytes(uint64_t n) {
  if (n > remaining()) return tl::unexpected(end_of_file());
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t> ByteReader::read_u8() { return from_le<uint8_t>(TRY(read_bytes(1))); }
Result<uint16_t> ByteReader::read_u16() { return from_le<uint16_t>(TRY(read_bytes(2))); }
Result<uint32_t> ByteReader::read_u32() { return from_le<uint32_t>(TRY(read_bytes(4))); }
Result<uint64_t> ByteReader::read_u64() { return from_le<uint64_t>(TRY(read_bytes(8))); }

Result<uint64_t> read_length(ByteReader& reader, GgufVersion version) {
  if (version == GgufVersion::V1) return TRY(reader.read_u32());
  return reader.read_u64();
}

Result<std::string> read_string(ByteReader& reader, GgufVersion version) {
  const uint64_t len = TRY(read_length(reader, version));
  if (len > kMaxCount) {
    return tl::unexpected(
        Error::msg("gguf: string length " + dec(len) + " exceeds max " + dec(kMaxCount)));
  }
  if (len > reader.remaining()) {
    return tl::unexpected(Error::msg("gguf: string length " + dec(len) +
                                     " exceeds remaining file bytes " + dec(reader.remaining())));
  }
  auto raw = TRY(reader.read_bytes(len));
  // Writers pad with or terminate by zero bytes; only the trailing ones go.
  std::size_t end = raw.size();
  while (end > 0 && raw[end - 1] == 0) --end;
  return decode_utf8_lossy(raw.first(end));
}

Result<Value> read_value(ByteReader& reader, ValueType type, GgufVersion version, uint32_t depth) {
  if (depth > kMaxDepth) {
    return tl::unexpected(Error::msg("gguf: value nesting depth exceeds max " + dec(kMaxDepth)));
  }
  switch (type) {
    case ValueType::U8:
      return Value(TRY(reader.read_u8()));
    case ValueType::I8:
      return Value(static_cast<int8_t>(TRY(reader.read_u8())));
    case ValueType::U16:
      return Value(TRY(reader.read_u16()));
    case ValueType::I16:
      return Value(static_cast<int16_t>(TRY(reader.read_u16())));
    case ValueType::U32:
      return Value(TRY(reader.read_u32()));
    case ValueType::I32:
      return Value(static_cast<int32_t>(TRY(reader.read_u32())));
    case ValueType::U64:
      return Value(TRY(reader.read_u64()));
    case ValueType::I64:
      return Value(static_cast<int64_t>(TRY(reader.read_u64())));
    case ValueType::F32:
      return Value(std::bit_cast<float>(TRY(reader.read_u32())));
    case ValueType::F64:
      return Value(std::bit_cast<double>(TRY(reader.read_u64())));
    case ValueType::Bool: {
      const uint8_t b = TRY(reader.read_u8());
      if (b > 1) return tl::unexpected(Error::msg("unexpected bool value " + dec(b)));
      return Value(b == 1);
    }
    case ValueType::String:
      return Value(TRY(read_string(reader, version)));
    case ValueType::Array: {
      const ValueType elem = TRY(value_type_from_u32(TRY(reader.read_u32())));
      const uint64_t count = TRY(read_length(reader, version));
      if (count > kMaxCount) {
        return tl::unexpected(
            Error::msg("gguf: array length " + dec(count) + " exceeds max " + dec(kMaxCount)));
      }
      const uint64_t needed = count * min_disk_size(elem, version);  // <= 12 * 2^30
      if (needed > reader.remaining()) {
        return tl::unexpected(Error::msg("gguf: array of " + dec(count) +
                                         " elements needs at least " + dec(needed) +
                                         " bytes, only " + dec(reader.remaining()) + " remaining"));
      }
      Value::Array list;
      list.reserve(count);  // bounded by the bytes left, checked above
      for (uint64_t i = 0; i < count; ++i) {
        list.push_back(TRY(read_value(reader, elem, version, depth + 1)));
      }
      return Value(std::move(list));
    }
  }
  throw Panic("ValueType out of range");
}

Result<Content> Content::read(ByteReader& reader) {
  const Magic magic = TRY(magic_try_from(TRY(reader.read_u32())));
  const uint32_t version_raw = TRY(reader.read_u32());
  GgufVersion version;
  switch (version_raw) {
    case 1:
      version = GgufVersion::V1;
      break;
    case 2:
      version = GgufVersion::V2;
      break;
    case 3:
      version = GgufVersion::V3;
      break;
    default:
      return tl::unexpected(Error::msg("gguf: unsupported magic/version " +
                                       std::string(to_string(magic)) + "/" + dec(version_raw)));
  }
  const bool v1 = version == GgufVersion::V1;

  const uint64_t tensor_count = TRY(read_length(reader, version));
  const uint64_t kv_count = TRY(read_length(reader, version));
  if (tensor_count > kMaxCount) {
    return tl::unexpected(
        Error::msg("gguf: tensor_count " + dec(tensor_count) + " exceeds max " + dec(kMaxCount)));
  }
  if (kv_count > kMaxCount) {
    return tl::unexpected(
        Error::msg("gguf: metadata_kv_count " + dec(kv_count) + " exceeds max " + dec(kMaxCount)));
  }
  // The smallest a metadata entry can be (key length, type code, one-byte
  // value) and a directory entry without dims (name length, n_dims, type,
  // offset): a header whose counts cannot fit in the file fails here, before
  // anything is allocated for them.
  const uint64_t needed = (v1 ? 9 : 13) * kv_count + (v1 ? 20 : 24) * tensor_count;
  if (needed > reader.remaining()) {
    return tl::unexpected(Error::msg("gguf: header declares " + dec(tensor_count) +
                                     " tensors and " + dec(kv_count) +
                                     " metadata entries, needs at least " + dec(needed) +
                                     " bytes, only " + dec(reader.remaining()) + " remaining"));
  }

  Content content{version, {}, {}, 0};
  for (uint64_t i = 0; i < kv_count; ++i) {
    std::string key = TRY(read_string(reader, version));
    const ValueType type = TRY(value_type_from_u32(TRY(reader.read_u32())));
    Value value = TRY(read_value(reader, type, version, 0));
    content.metadata.insert_or_assign(std::move(key), std::move(value));
  }

  for (uint64_t i = 0; i < tensor_count; ++i) {
    std::string name = TRY(read_string(reader, version));
    const uint32_t n_dims = TRY(reader.read_u32());
    if (n_dims > kMaxDims) {
      return tl::unexpected(Error::msg("gguf: tensor '" + name + "' has " + dec(n_dims) +
                                       " dimensions, max is " + dec(kMaxDims)));
    }
    std::vector<std::size_t> dims;
    dims.reserve(n_dims);
    for (uint32_t d = 0; d < n_dims; ++d) dims.push_back(TRY(read_length(reader, version)));
    std::reverse(dims.begin(), dims.end());  // the file lists the innermost first
    const GgmlDType dtype = TRY(ggml_dtype_from_u32(TRY(reader.read_u32())));
    const uint64_t offset = TRY(reader.read_u64());
    content.tensor_infos.insert_or_assign(std::move(name),
                                          TensorInfo{dtype, Shape(std::move(dims)), offset});
  }

  const uint64_t end = reader.position();
  const uint64_t alignment = TRY(alignment_of(content.metadata));
  content.data_offset = (end + alignment - 1) / alignment * alignment;
  return content;
}

Result<Content> Content::read(std::span<const uint8_t> file) {
  ByteReader reader(file);
  return read(reader);
}

}  // namespace tessra_core::gguf_file
