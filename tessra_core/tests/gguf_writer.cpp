#include "gguf_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tessra_core::gguf_file {

namespace {
template <class T>
void append_le(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.insert(out.end(), b, b + sizeof v);
}

uint64_t align_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }
}  // namespace

GgufBytes& GgufBytes::u8(uint8_t v) {
  append_le(out_, v);
  return *this;
}
GgufBytes& GgufBytes::u16(uint16_t v) {
  append_le(out_, v);
  return *this;
}
GgufBytes& GgufBytes::u32(uint32_t v) {
  append_le(out_, v);
  return *this;
}
GgufBytes& GgufBytes::u64(uint64_t v) {
  append_le(out_, v);
  return *this;
}
GgufBytes& GgufBytes::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
GgufBytes& GgufBytes::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }

GgufBytes& GgufBytes::len(uint64_t v) {
  return version_ == 1 ? u32(static_cast<uint32_t>(v)) : u64(v);
}

GgufBytes& GgufBytes::str(std::string_view s) {
  len(s.size());
  return raw(s);
}

GgufBytes& GgufBytes::raw(std::span<const uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

GgufBytes& GgufBytes::raw(std::string_view b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

GgufBytes& GgufBytes::array_header(uint32_t elem_code, uint64_t count) {
  u32(elem_code);
  return len(count);
}

GgufBytes& GgufBytes::value(const Value& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          u8(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, float>) {
          f32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          f64(x);
        } else if constexpr (std::is_integral_v<T>) {
          append_le(out_, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          str(x);
        } else {
          const ValueType elem = x.empty() ? ValueType::U8 : x.front().value_type();
          array_header(value_type_code(elem), x.size());
          for (const Value& e : x) value(e);
        }
      },
      v.storage());
  return *this;
}

GgufWriter& GgufWriter::magic(uint32_t v) {
  magic_ = v;
  return *this;
}
GgufWriter& GgufWriter::declared_tensor_count(uint64_t n) {
  tensor_count_ = n;
  return *this;
}
GgufWriter& GgufWriter::declared_kv_count(uint64_t n) {
  kv_count_ = n;
  return *this;
}
GgufWriter& GgufWriter::alignment(uint64_t a) {
  if (a == 0) throw std::invalid_argument("alignment 0");
  alignment_ = a;
  return *this;
}

GgufWriter& GgufWriter::kv(std::string key, const Value& v) {
  GgufBytes enc(version_);
  enc.value(v);
  kvs_.push_back({std::move(key), value_type_code(v.value_type()), enc.take()});
  return *this;
}

GgufWriter& GgufWriter::kv_raw(std::string key, uint32_t type_code, std::vector<uint8_t> encoded) {
  kvs_.push_back({std::move(key), type_code, std::move(encoded)});
  return *this;
}

GgufWriter& GgufWriter::tensor(std::string name, GgmlDType dtype, std::vector<uint64_t> file_dims,
                               std::vector<uint8_t> data) {
  const auto n = static_cast<uint32_t>(file_dims.size());
  tensors_.push_back({std::move(name), n, std::move(file_dims), ggml_type_code(dtype), std::nullopt,
                      std::move(data)});
  return *this;
}

GgufWriter& GgufWriter::tensor_entry(std::string name, uint32_t n_dims,
                                     std::vector<uint64_t> file_dims, uint32_t type_code,
                                     uint64_t offset) {
  tensors_.push_back({std::move(name), n_dims, std::move(file_dims), type_code, offset, {}});
  return *this;
}

std::vector<uint8_t> GgufWriter::bytes() {
  layout_ = Layout{};
  GgufBytes out(version_);
  out.u32(magic_).u32(version_);
  out.len(tensor_count_.value_or(tensors_.size()));
  out.len(kv_count_.value_or(kvs_.size()));

  layout_.metadata_start = out.size();
  for (const Kv& kv : kvs_) {
    layout_.kv_starts.push_back(out.size());
    out.str(kv.key).u32(kv.type_code).raw(kv.encoded);
  }

  // Offsets of the tensors with data, each at the next aligned place.
  std::vector<uint64_t> offsets;
  uint64_t cursor = 0;
  for (const Tensor& t : tensors_) {
    if (t.offset) {
      offsets.push_back(*t.offset);
    } else {
      cursor = align_up(cursor, alignment_);
      offsets.push_back(cursor);
      layout_.tensor_offsets.push_back(cursor);
      cursor += t.data.size();
    }
  }

  layout_.directory_start = out.size();
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    layout_.tensor_starts.push_back(out.size());
    out.str(t.name).u32(t.n_dims);
    for (uint64_t d : t.file_dims) out.len(d);
    out.u32(t.type_code).u64(offsets[i]);
  }
  layout_.directory_end = out.size();

  std::vector<uint8_t> file = out.take();
  const bool has_data = cursor > 0;
  if (has_data) {
    layout_.data_start = align_up(file.size(), alignment_);
    file.resize(layout_.data_start + cursor, 0);
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
      const Tensor& t = tensors_[i];
      if (t.offset) continue;
      std::memcpy(file.data() + layout_.data_start + offsets[i], t.data.data(), t.data.size());
    }
  } else {
    layout_.data_start = align_up(file.size(), alignment_);
  }
  layout_.end = file.size();
  return file;
}

void put_u32(std::vector<uint8_t>& bytes, std::size_t pos, uint32_t v) {
  if (pos + 4 > bytes.size()) throw std::out_of_range("put_u32");
  std::memcpy(bytes.data() + pos, &v, 4);
}

void put_u64(std::vector<uint8_t>& bytes, std::size_t pos, uint64_t v) {
  if (pos + 8 > bytes.size()) throw std::out_of_range("put_u64");
  std::memcpy(bytes.data() + pos, &v, 8);
}

std::vector<uint8_t> truncated(const std::vector<uint8_t>& bytes, std::size_t n) {
  return std::vector<uint8_t>(
      bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

std::vector<uint8_t> pattern_bytes(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = 0x9E3779B9u ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tessra_core::gguf_file
