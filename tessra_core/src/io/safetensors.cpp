// Safetensors reading (header validation, memory-mapped file sets, views to
// tensors) and writing (tensor bytes, sorted layout, replace-by-rename).
#include "tessra_core/io/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <string>
#include <system_error>
#include <unordered_set>

#include "support/utf8.h"
#include "tessra_core/layout.h"

namespace tessra_core {

static_assert(std::endian::native == std::endian::little,
              "safetensors integers and elements are little-endian and copied byte for byte");
static_assert(sizeof(std::size_t) == sizeof(uint64_t),
              "header sizes and offsets are unsigned 64-bit values held in size_t");

namespace {

constexpr std::string_view kMetadataKey = "__metadata__";

// Messages of the size rule, shared by header validation and convert.
constexpr std::string_view kSizeOverflow =
    "overflow computing buffer size from shape and/or element type";
constexpr std::string_view kMisalignedSlice =
    "The slice is slicing for subbytes dtypes, and the slice does not end up at a byte "
    "boundary, this is invalid.";
constexpr std::string_view kTensorInvalidInfo = "invalid shape, data type, or offset for tensor";

struct FormatTypeInfo {
  std::string_view name;
  std::size_t bits;
};

// Indexed by the SafeTensorsDType value.
constexpr FormatTypeInfo kFormatTypes[kSafeTensorsDTypeCount] = {
    {"BOOL", 8},        {"F4", 4},      {"F6_E2M3", 6}, {"F6_E3M2", 6}, {"U8", 8},
    {"I8", 8},          {"F8_E5M2", 8}, {"F8_E4M3", 8}, {"F8_E8M0", 8}, {"F8_E4M3FNUZ", 8},
    {"F8_E5M2FNUZ", 8}, {"I16", 16},    {"U16", 16},    {"F16", 16},    {"BF16", 16},
    {"I32", 32},        {"U32", 32},    {"F32", 32},    {"C64", 64},    {"F64", 64},
    {"I64", 64},        {"U64", 64},
};

const FormatTypeInfo& format_info(SafeTensorsDType dtype) {
  const auto i = static_cast<std::size_t>(dtype);
  if (i >= kSafeTensorsDTypeCount) {
    throw Panic("invalid SafeTensorsDType value " + std::to_string(i));
  }
  return kFormatTypes[i];
}

tl::unexpected<Error> format_error(std::string message) {
  return tl::unexpected(Error::safetensors_format(std::move(message)));
}

std::string quoted_name(std::string_view name) {
  std::string s = "`";
  s += name;
  s += '`';
  return s;
}

// ---- UTF-8 ----

// The first malformed sequence of `s`, described; none when `s` is UTF-8.
std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_step(s, i);
    switch (step.status) {
      case Utf8Step::Status::Ok: break;
      case Utf8Step::Status::Truncated:
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      case Utf8Step::Status::Invalid:
        return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
               std::to_string(i);
    }
    i += step.length;
  }
  return std::nullopt;
}

// ---- Header JSON ----

struct RawEntry {
  std::string name;
  std::optional<SafeTensorsDType> dtype;
  std::optional<std::vector<std::size_t>> shape;
  std::optional<std::vector<std::size_t>> offsets;
};

// Reads the header object event by event, keeping only what the format
// defines. No document tree is built, so memory stays proportional to the
// number of tensors whatever the nesting of the text; values of unknown
// members of a tensor entry are skipped with a depth counter.
class HeaderReader {
 public:
  using json = nlohmann::json;

  std::vector<RawEntry> entries;
  std::optional<std::map<std::string, std::string>> metadata;
  std::string error;  // the detail of the first failure

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("a negative integer"); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (state_ == State::ShapeArray) {
      current().shape->push_back(static_cast<std::size_t>(v));
      return true;
    }
    if (state_ == State::OffsetsArray) {
      if (current().offsets->size() == 2) return bad_offsets();
      current().offsets->push_back(static_cast<std::size_t>(v));
      return true;
    }
    return scalar("a number");
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  bool string(json::string_t& v) {
    switch (state_) {
      case State::DTypeValue: {
        const auto dtype = safetensors_dtype_from_name(v);
        if (!dtype) return fail(entry_prefix() + "unknown dtype " + quoted_name(v));
        current().dtype = *dtype;
        state_ = State::TensorObject;
        return true;
      }
      case State::MetadataValue:
        (*metadata)[metadata_key_] = std::move(v);
        state_ = State::MetadataObject;
        return true;
      default: return scalar("text");
    }
  }

  bool start_object(std::size_t) {
    switch (state_) {
      case State::Start: state_ = State::Root; return true;
      case State::TensorValue: state_ = State::TensorObject; return true;
      case State::MetadataObjectValue:
        metadata.emplace();
        state_ = State::MetadataObject;
        return true;
      case State::Skip: ++skip_depth_; return true;
      default: return unexpected("an object");
    }
  }

  bool key(json::string_t& k) {
    switch (state_) {
      case State::Root:
        if (k == kMetadataKey) {
          state_ = State::MetadataObjectValue;
          return true;
        }
        begin_entry(std::move(k));
        state_ = State::TensorValue;
        return true;
      case State::TensorObject:
        if (k == "dtype") {
          state_ = State::DTypeValue;
        } else if (k == "shape") {
          state_ = State::ShapeValue;
        } else if (k == "data_offsets") {
          state_ = State::OffsetsValue;
        } else {
          state_ = State::Skip;
          skip_depth_ = 0;
        }
        return true;
      case State::MetadataObject:
        metadata_key_ = std::move(k);
        state_ = State::MetadataValue;
        return true;
      case State::Skip: return true;
      default: return unexpected("a key");
    }
  }

  bool end_object() {
    switch (state_) {
      case State::Root: state_ = State::Done; return true;
      case State::TensorObject: {
        const RawEntry& e = current();
        if (!e.dtype) return fail(entry_prefix() + "missing field `dtype`");
        if (!e.shape) return fail(entry_prefix() + "missing field `shape`");
        if (!e.offsets) return fail(entry_prefix() + "missing field `data_offsets`");
        state_ = State::Root;
        return true;
      }
      case State::MetadataObject: state_ = State::Root; return true;
      case State::Skip: return end_skipped_container();
      default: return unexpected("the end of an object");
    }
  }

  bool start_array(std::size_t) {
    switch (state_) {
      case State::ShapeValue:
        current().shape.emplace();
        state_ = State::ShapeArray;
        return true;
      case State::OffsetsValue:
        current().offsets.emplace();
        state_ = State::OffsetsArray;
        return true;
      case State::Skip: ++skip_depth_; return true;
      default: return unexpected("an array");
    }
  }

  bool end_array() {
    switch (state_) {
      case State::ShapeArray: state_ = State::TensorObject; return true;
      case State::OffsetsArray:
        if (current().offsets->size() != 2) return bad_offsets();
        state_ = State::TensorObject;
        return true;
      case State::Skip: return end_skipped_container();
      default: return unexpected("the end of an array");
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  enum class State : uint8_t {
    Start,                // before the root value
    Root,                 // in the root object: a key or its end
    TensorValue,          // after a tensor's name: its object
    TensorObject,         // in a tensor's object: a key or its end
    DTypeValue,           // after "dtype"
    ShapeValue,           // after "shape"
    ShapeArray,           // in "shape": sizes or the end
    OffsetsValue,         // after "data_offsets"
    OffsetsArray,         // in "data_offsets": offsets or the end
    MetadataObjectValue,  // after "__metadata__": its object
    MetadataObject,       // in the metadata: a key or its end
    MetadataValue,        // after a metadata key: its text
    Skip,                 // inside the value of an unknown tensor member
    Done,                 // after the root object
  };

  RawEntry& current() { return entries[current_]; }

  // A repeated name replaces the earlier entry, as the last of duplicate
  // JSON keys wins.
  void begin_entry(std::string name) {
    const auto [it, inserted] = positions_.try_emplace(name, entries.size());
    if (inserted) {
      entries.push_back(RawEntry{std::move(name), {}, {}, {}});
    } else {
      entries[it->second] = RawEntry{std::move(name), {}, {}, {}};
    }
    current_ = it->second;
  }

  std::string entry_prefix() { return "tensor " + quoted_name(current().name) + ": "; }

  bool fail(std::string detail) {
    if (error.empty()) error = std::move(detail);
    return false;
  }

  bool bad_offsets() {
    return fail(entry_prefix() + "`data_offsets` must be an array of two unsigned integers");
  }

  bool end_skipped_container() {
    if (skip_depth_ == 0) return unexpected("the end of a container");  // cannot happen
    if (--skip_depth_ == 0) state_ = State::TensorObject;
    return true;
  }

  // A value that is not an object, array or the text the state wants.
  bool scalar(std::string_view what) {
    if (state_ == State::Skip) {
      if (skip_depth_ == 0) state_ = State::TensorObject;
      return true;
    }
    return unexpected(what);
  }

  bool unexpected(std::string_view what) {
    std::string found(what);
    switch (state_) {
      case State::Start: return fail("the header must be a JSON object, found " + found);
      case State::TensorValue: return fail(entry_prefix() + "expected an object, found " + found);
      case State::DTypeValue: return fail(entry_prefix() + "`dtype` must be text, found " + found);
      case State::ShapeValue:
      case State::ShapeArray:
        return fail(entry_prefix() + "`shape` must be an array of unsigned integers, found " +
                    found);
      case State::OffsetsValue:
      case State::OffsetsArray: return bad_offsets();
      case State::MetadataObjectValue:
        return fail("`__metadata__` must be an object, found " + found);
      case State::MetadataValue:
        return fail("`__metadata__`: the value of " + quoted_name(metadata_key_) +
                    " must be text, found " + found);
      default: return fail("unexpected " + found + " in the header");
    }
  }

  State state_ = State::Start;
  std::size_t current_ = 0;
  std::size_t skip_depth_ = 0;
  std::string metadata_key_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// ---- Tensor bytes ----

// The format type a tensor of `dtype` is written as; none for storage-only types.
std::optional<SafeTensorsDType> written_type(DType dtype) {
  switch (dtype) {
    case DType::U8: return SafeTensorsDType::U8;
    case DType::U32: return SafeTensorsDType::U32;
    case DType::I16: return SafeTensorsDType::I16;
    case DType::I32: return SafeTensorsDType::I32;
    case DType::I64: return SafeTensorsDType::I64;
    case DType::BF16: return SafeTensorsDType::BF16;
    case DType::F16: return SafeTensorsDType::F16;
    case DType::F32: return SafeTensorsDType::F32;
    case DType::F64: return SafeTensorsDType::F64;
    case DType::F8E4M3: return SafeTensorsDType::F8_E4M3;
    default: return std::nullopt;
  }
}

Error storage_only_refused() { return Error::msg("Internal error: dtype mismatch in storage"); }

// ---- Writing ----

tl::unexpected<Error> io_failure(int err) {
  return format_error("I/O error: " + std::error_code(err, std::generic_category()).message());
}

// The temporary file of one write: closed, and removed unless committed, on
// every path out of save_safetensors.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  bool committed = false;

  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!committed && !path.empty()) ::unlink(path.c_str());
  }
};

Result<void> write_all(int fd, const uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Creates ".tmp" + 6 random characters in `dir`, never reusing an existing name.
Result<void> create_temp(const std::filesystem::path& dir, TempFile& tmp) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
    std::filesystem::path p = dir / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tmp.fd = fd;
      tmp.path = std::move(p);
      return {};
    }
    if (errno != EEXIST) return io_failure(errno);
  }
  return io_failure(EEXIST);
}

// The JSON text of one string, escaped; fails on text that is not UTF-8.
Result<std::string> json_string(const std::string& s) {
  try {
    return nlohmann::json(s).dump();
  } catch (const nlohmann::json::exception& e) {
    return format_error(std::string("JSON error: ") + e.what());
  }
}

}  // namespace

// ---- Element types ----

std::string_view to_string(SafeTensorsDType dtype) { return format_info(dtype).name; }

std::size_t bitsize(SafeTensorsDType dtype) { return format_info(dtype).bits; }

std::optional<SafeTensorsDType> safetensors_dtype_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSafeTensorsDTypeCount; ++i) {
    if (kFormatTypes[i].name == name) return static_cast<SafeTensorsDType>(i);
  }
  return std::nullopt;
}

Result<DType> try_from(SafeTensorsDType dtype) {
  switch (dtype) {
    case SafeTensorsDType::F4: return DType::F4;
    case SafeTensorsDType::F6_E2M3: return DType::F6E2M3;
    case SafeTensorsDType::F6_E3M2: return DType::F6E3M2;
    case SafeTensorsDType::U8: return DType::U8;
    case SafeTensorsDType::F8_E4M3: return DType::F8E4M3;
    case SafeTensorsDType::F8_E8M0: return DType::F8E8M0;
    case SafeTensorsDType::I16: return DType::I16;
    case SafeTensorsDType::F16: return DType::F16;
    case SafeTensorsDType::BF16: return DType::BF16;
    case SafeTensorsDType::I32: return DType::I32;
    case SafeTensorsDType::U32: return DType::U32;
    case SafeTensorsDType::F32: return DType::F32;
    case SafeTensorsDType::F64: return DType::F64;
    case SafeTensorsDType::I64: return DType::I64;
    default:
      return tl::unexpected(
          Error::bt(Error::unsupported_safetensors_dtype(std::string(to_string(dtype)))));
  }
}

// ---- SafeTensors ----

Result<SafeTensors> SafeTensors::deserialize(std::span<const uint8_t> buffer) {
  if (buffer.size() < 8) return format_error("header too small");
  uint64_t n = 0;
  std::memcpy(&n, buffer.data(), 8);
  if (n > kMaxHeaderSize) return format_error("header too large");
  if (n > buffer.size() - 8) return format_error("invalid header length");

  const std::string_view text(reinterpret_cast<const char*>(buffer.data() + 8),
                              static_cast<std::size_t>(n));
  if (auto bad = utf8_error(text)) return format_error("invalid UTF-8 in header: " + *bad);

  // JSON never holds a raw NUL byte (control characters in strings must be
  // escaped), but the parser would take one as the end of its input and
  // accept whatever came before it.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return format_error("invalid JSON in header: NUL byte at index " + std::to_string(nul));
  }

  HeaderReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                       nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    if (reader.error.empty()) reader.error = e.what();
  }
  if (!parsed) {
    if (reader.error.empty()) reader.error = "the header is not a complete JSON object";
    return format_error("invalid JSON in header: " + reader.error);
  }

  std::vector<RawEntry>& raw = reader.entries;
  std::vector<std::size_t> order(raw.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& oa = *raw[a].offsets;
    const auto& ob = *raw[b].offsets;
    if (oa[0] != ob[0]) return oa[0] < ob[0];
    if (oa[1] != ob[1]) return oa[1] < ob[1];
    return raw[a].name < raw[b].name;
  });

  SafeTensors st;
  st.entries_.reserve(raw.size());
  std::size_t start = 0;
  for (std::size_t i : order) {
    RawEntry& e = raw[i];
    const std::size_t begin = (*e.offsets)[0];
    const std::size_t end = (*e.offsets)[1];
    if (begin != start || end < begin) {
      return format_error("invalid offset for tensor " + quoted_name(e.name));
    }
    std::size_t elements = 1;
    for (std::size_t d : *e.shape) {
      if (__builtin_mul_overflow(elements, d, &elements)) {
        return format_error(std::string(kSizeOverflow));
      }
    }
    std::size_t bits = 0;
    if (__builtin_mul_overflow(elements, bitsize(*e.dtype), &bits)) {
      return format_error(std::string(kSizeOverflow));
    }
    if (bits % 8 != 0) {
      return format_error(std::string(kMisalignedSlice));
    }
    if (bits / 8 != end - begin) {
      return format_error(std::string(kTensorInvalidInfo));
    }
    start = end;
    st.entries_.push_back(Entry{std::move(e.name), *e.dtype, std::move(*e.shape), begin, end});
  }

  const std::size_t data_len = buffer.size() - 8 - static_cast<std::size_t>(n);
  if (start != data_len) return format_error("incomplete metadata, file not fully covered");

  st.data_ = buffer.subspan(8 + static_cast<std::size_t>(n));
  st.index_.reserve(st.entries_.size());
  for (std::size_t i = 0; i < st.entries_.size(); ++i) st.index_.emplace(st.entries_[i].name, i);
  st.metadata_ = std::move(reader.metadata);
  return st;
}

TensorView SafeTensors::view_of(const Entry& e) const {
  return TensorView{e.dtype, e.shape, data_.subspan(e.begin, e.end - e.begin)};
}

Result<TensorView> SafeTensors::tensor(std::string_view name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) return format_error("tensor " + quoted_name(name) + " not found");
  return view_of(entries_[it->second]);
}

std::vector<std::pair<std::string, TensorView>> SafeTensors::tensors() const {
  std::vector<std::pair<std::string, TensorView>> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.emplace_back(e.name, view_of(e));
  return out;
}

std::vector<std::string> SafeTensors::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

// ---- MmapedSafetensors ----

Result<MmapedSafetensors> MmapedSafetensors::multi(std::span<const std::filesystem::path> paths) {
  MmapedSafetensors set;
  set.files_.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    MappedFile map = TRY(MappedFile::open(paths[i]));  // failures carry the path
    Result<SafeTensors> header = SafeTensors::deserialize(map.span());
    if (!header) return tl::unexpected(header.error().with_path(paths[i]));
    // The views point into the mapping, which stays at its address when the
    // MappedFile object moves.
    for (const std::string& name : header->names()) set.routing_.insert_or_assign(name, i);
    set.files_.push_back(File{std::move(map), std::move(*header)});
  }
  return set;
}

Result<TensorView> MmapedSafetensors::get(std::string_view name) const {
  const auto it = routing_.find(name);
  if (it == routing_.end()) return tl::unexpected(Error::tensor_not_found(std::string(name)));
  return files_[it->second].header.tensor(name);
}

Result<Tensor> MmapedSafetensors::load(std::string_view name, Device device) const {
  const TensorView view = TRY(get(name));
  return convert(view, device);
}

// ---- Views to tensors and back ----

Result<Tensor> convert(const TensorView& view, Device device) {
  switch (view.dtype) {
    case SafeTensorsDType::BOOL:
    case SafeTensorsDType::I8:
    case SafeTensorsDType::F8_E5M2:
    case SafeTensorsDType::F8_E4M3FNUZ:
    case SafeTensorsDType::F8_E5M2FNUZ:
    case SafeTensorsDType::C64:
    case SafeTensorsDType::U64:
      return tl::unexpected(
          Error::bt(Error::unsupported_safetensors_dtype(std::string(to_string(view.dtype)))));
    default: break;
  }

  // A view built by hand may not hold what its shape says; never read past it.
  std::size_t elements = 1;
  bool overflow = false;
  for (std::size_t d : view.shape) overflow |= __builtin_mul_overflow(elements, d, &elements);
  std::size_t bits = 0;
  overflow |= __builtin_mul_overflow(elements, bitsize(view.dtype), &bits);
  if (overflow) {
    return format_error(std::string(kSizeOverflow));
  }
  if (bits % 8 != 0) {
    return format_error(std::string(kMisalignedSlice));
  }
  if (bits / 8 != view.data.size()) {
    return format_error(std::string(kTensorInvalidInfo));
  }

  const Shape shape(view.shape);
  const std::span<const std::size_t> dims(view.shape);
  switch (view.dtype) {
    case SafeTensorsDType::U8: return Tensor::from_slice<uint8_t>(view.data, shape, device);
    case SafeTensorsDType::F8_E4M3:
      return Tensor::from_raw_buffer(view.data, DType::F8E4M3, dims, device);
    // One copy from the mapped bytes into the tensor's own aligned buffer,
    // whatever the alignment of the run.
    case SafeTensorsDType::I16: return convert_slice<int16_t>(view.data, dims, device);
    case SafeTensorsDType::F16: return convert_slice<f16>(view.data, dims, device);
    case SafeTensorsDType::BF16: return convert_slice<bf16>(view.data, dims, device);
    case SafeTensorsDType::I32: return convert_slice<int32_t>(view.data, dims, device);
    case SafeTensorsDType::U32: return convert_slice<uint32_t>(view.data, dims, device);
    case SafeTensorsDType::F32: return convert_slice<float>(view.data, dims, device);
    case SafeTensorsDType::F64: return convert_slice<double>(view.data, dims, device);
    case SafeTensorsDType::I64: return convert_slice<int64_t>(view.data, dims, device);
    case SafeTensorsDType::U16: {
      const std::size_t count = view.data.size() / 2;
      Vec<uint32_t> values(count);
      for (std::size_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, view.data.data() + 2 * i, 2);
        values[i] = v;
      }
      return Tensor::from_vec(std::move(values), shape, device);
    }
    case SafeTensorsDType::F4:
    case SafeTensorsDType::F6_E2M3:
    case SafeTensorsDType::F6_E3M2:
    case SafeTensorsDType::F8_E8M0: {
      const DType dtype = TRY(try_from(view.dtype));
      return Tensor::from_raw_buffer(view.data, dtype, dims, device);
    }
    default: break;
  }
  throw Panic("convert: unhandled safetensors dtype " + std::string(to_string(view.dtype)));
}

Result<std::vector<uint8_t>> convert_back(const Tensor& tensor) {
  const DType dtype = tensor.dtype();
  if (is_storage_only(dtype)) return tl::unexpected(storage_only_refused());
  const std::size_t esize = byte_size(dtype);
  const std::size_t count = tensor.elem_count();
  std::vector<uint8_t> out(count * esize);

  const StorageReadGuard guard = tensor.storage();
  const CpuStorage* cpu = guard->get_if<CpuStorage>();
  if (cpu == nullptr) {
    return tl::unexpected(guard->arm() == Storage::Arm::Cuda ? Error::no_cuda_support()
                                                             : Error::no_metal_support());
  }
  if (count == 0) return out;
  const std::span<const uint8_t> raw = cpu->bytes();
  const Layout& layout = tensor.layout();
  if (!layout_in_bounds(layout, raw.size() / esize)) {
    return tl::unexpected(
        Error::msg("convert_back: " + to_string(layout) + " reaches beyond its storage"));
  }
  // Row-major logical order: one block copy for a contiguous layout, element
  // by element through the strides otherwise.
  if (const auto range = layout.contiguous_offsets()) {
    std::memcpy(out.data(), raw.data() + range->first * esize, count * esize);
  } else {
    uint8_t* at = out.data();
    for (std::size_t offset : tensor.strided_index()) {
      std::memcpy(at, raw.data() + offset * esize, esize);
      at += esize;
    }
  }
  return out;
}

// ---- Writing ----

Result<void> save_safetensors(std::span<const std::pair<std::string, Tensor>> tensors,
                              const std::optional<std::map<std::string, std::string>>& metadata,
                              const std::filesystem::path& path) {
  struct Item {
    const std::string* name;
    const Tensor* tensor;
    SafeTensorsDType dtype;
    std::size_t nbytes;
  };

  // Refusals come before anything touches the file system.
  std::vector<Item> items;
  items.reserve(tensors.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& [name, tensor] : tensors) {
    const auto dtype = written_type(tensor.dtype());
    if (!dtype) return tl::unexpected(storage_only_refused());
    if (name == kMetadataKey) {
      return format_error("the tensor name " + quoted_name(name) + " is reserved");
    }
    if (!seen.insert(name).second) {
      return format_error("duplicate tensor name " + quoted_name(name));
    }
    items.push_back(Item{&name, &tensor, *dtype, tensor.elem_count() * byte_size(tensor.dtype())});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.dtype != b.dtype) return a.dtype > b.dtype;
    return *a.name < *b.name;  // char_traits<char> compares as unsigned bytes
  });

  // The header, written out directly in the compact JSON form so that member
  // order is exactly the order above.
  std::string header = "{";
  bool first = true;
  if (metadata) {
    header += "\"__metadata__\":{";
    bool first_key = true;
    for (const auto& [key, value] : *metadata) {
      if (!first_key) header += ',';
      first_key = false;
      header += TRY(json_string(key));
      header += ':';
      header += TRY(json_string(value));
    }
    header += '}';
    first = false;
  }
  std::size_t offset = 0;
  for (const Item& item : items) {
    if (!first) header += ',';
    first = false;
    header += TRY(json_string(*item.name));
    header += ":{\"dtype\":\"";
    header += to_string(item.dtype);
    header += "\",\"shape\":[";
    const auto& dims = item.tensor->dims();
    for (std::size_t i = 0; i < dims.size(); ++i) {
      if (i > 0) header += ',';
      header += std::to_string(dims[i]);
    }
    header += "],\"data_offsets\":[";
    header += std::to_string(offset);
    header += ',';
    offset += item.nbytes;
    header += std::to_string(offset);
    header += "]}";
  }
  header += '}';
  header.append((8 - header.size() % 8) % 8, ' ');

  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  TempFile tmp;
  TRY(create_temp(dir, tmp));

  uint8_t n_bytes[8];
  const uint64_t n = header.size();
  std::memcpy(n_bytes, &n, 8);
  TRY(write_all(tmp.fd, n_bytes, 8));
  TRY(write_all(tmp.fd, reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  for (const Item& item : items) {
    const std::vector<uint8_t> bytes = TRY(convert_back(*item.tensor));
    if (bytes.size() != item.nbytes) {
      return tl::unexpected(Error::msg("safetensors writer: tensor " + quoted_name(*item.name) +
                                       " gave " + std::to_string(bytes.size()) +
                                       " bytes, expected " + std::to_string(item.nbytes)));
    }
    TRY(write_all(tmp.fd, bytes.data(), bytes.size()));
  }

  if (::fsync(tmp.fd) != 0) return io_failure(errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return io_failure(errno);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return io_failure(errno);
  tmp.committed = true;

  // Make the rename itself durable. Some file systems refuse to sync a
  // folder; the new file is in place either way.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace tessra_core
