#include "cpu/cpu_device.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <type_traits>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/half.h"
#include "tessra_core/scalar.h"

namespace tessra_core {

namespace {

constexpr const char* kEmptyRange = "low > high (or equal if exclusive) in uniform distribution";
constexpr const char* kNonFiniteRange = "Non-finite range in uniform distribution";
constexpr const char* kBadVariance = "variation parameter is non-finite in (log)normal distribution";

Error facility_error(const char* text) {
  return Error::bt(Error::wrapped_display(std::string_view(text)));
}

// Calls f(type tag) with a value of the representation of a computable dtype.
template <class F>
decltype(auto) with_elem_type(DType dtype, F&& f) {
  switch (dtype) {
    case DType::U8: return f(uint8_t{});
    case DType::U32: return f(uint32_t{});
    case DType::I16: return f(int16_t{});
    case DType::I32: return f(int32_t{});
    case DType::I64: return f(int64_t{});
    case DType::BF16: return f(bf16{});
    case DType::F16: return f(f16{});
    case DType::F32: return f(float{});
    case DType::F64: return f(double{});
    case DType::F8E4M3: return f(f8e4m3{});
    default: throw Panic("with_elem_type: not a computable element type");
  }
}

// An array of the shape's element count of T, unwritten. A count whose byte
// size does not fit the address space, or memory the system refuses, is an
// error, never a shorter array.
template <class T>
Result<Vec<T>> allocate(const Shape& shape, std::string_view op) {
  const std::size_t n = TRY(checked_elem_count(shape, sizeof(T), op));
  try {
    return Vec<T>(n);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(Error::msg(std::string(op) + ": shape " + to_string(shape) +
                                     " is too large to allocate"));
  }
}

// The calling thread's generator: created at the thread's first random fill,
// seeded with 256 bits from the operating system, never exposed.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::array<std::uint32_t, 8> seed{};
    for (auto& s : seed) s = rd();
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  return rng;
}

// Uniform in [low, high) with low < high and a finite scale = high - low: a
// draw u in [0, 1) with the type's full fraction precision, then u * scale +
// low; the rare rounding up to high is drawn again.
float sample_uniform_f32(std::mt19937_64& rng, float low, float high, float scale) {
  for (;;) {
    const auto bits = static_cast<std::uint32_t>(rng() >> 32);
    const float u = std::bit_cast<float>((bits >> 9) | 0x3F80'0000u) - 1.0f;
    const float x = u * scale + low;
    if (x < high) return x;
  }
}

double sample_uniform_f64(std::mt19937_64& rng, double low, double high, double scale) {
  for (;;) {
    const std::uint64_t bits = rng();
    const double u = std::bit_cast<double>((bits >> 12) | 0x3FF0'0000'0000'0000ull) - 1.0;
    const double x = u * scale + low;
    if (x < high) return x;
  }
}

template <class S>
Result<void> check_range(S low, S high) {
  if (!(low < high)) return tl::unexpected(facility_error(kEmptyRange));
  if (!std::isfinite(high - low)) return tl::unexpected(facility_error(kNonFiniteRange));
  return {};
}

// The range is checked before the output is allocated.
template <class T>
Result<CpuStorage> uniform_typed(const Shape& shape, double lo, double up) {
  if constexpr (std::is_same_v<T, double>) {
    TRY(check_range(lo, up));
    Vec<T> out = TRY(allocate<T>(shape, "rand_uniform"));
    auto& rng = thread_rng();
    const double scale = up - lo;
    for (auto& v : out) v = sample_uniform_f64(rng, lo, up, scale);
    return CpuStorage::from_vec<T>(std::move(out));
  } else {
    float low, high;
    if constexpr (std::is_same_v<T, float>) {
      low = static_cast<float>(lo);
      high = static_cast<float>(up);
    } else {
      low = WithDType<T>::from_f64(lo).to_f32();
      high = WithDType<T>::from_f64(up).to_f32();
    }
    TRY(check_range(low, high));
    Vec<T> out = TRY(allocate<T>(shape, "rand_uniform"));
    auto& rng = thread_rng();
    const float scale = high - low;
    for (auto& v : out) {
      const float x = sample_uniform_f32(rng, low, high, scale);
      if constexpr (std::is_same_v<T, float>) {
        v = x;
      } else {
        v = T::from_f32(x);
      }
    }
    return CpuStorage::from_vec<T>(std::move(out));
  }
}

// The deviation is checked before the output is allocated.
template <class T>
Result<CpuStorage> normal_typed(const Shape& shape, double mean, double std) {
  std::normal_distribution<double> standard(0.0, 1.0);
  if constexpr (std::is_same_v<T, double>) {
    if (!std::isfinite(std)) return tl::unexpected(facility_error(kBadVariance));
    Vec<T> out = TRY(allocate<T>(shape, "rand_normal"));
    auto& rng = thread_rng();
    for (auto& v : out) v = mean + std * standard(rng);
    return CpuStorage::from_vec<T>(std::move(out));
  } else if constexpr (std::is_same_v<T, float>) {
    const auto m = static_cast<float>(mean);
    const auto s = static_cast<float>(std);
    if (!std::isfinite(s)) return tl::unexpected(facility_error(kBadVariance));
    Vec<T> out = TRY(allocate<T>(shape, "rand_normal"));
    auto& rng = thread_rng();
    for (auto& v : out) v = static_cast<float>(standard(rng)) * s + m;
    return CpuStorage::from_vec<T>(std::move(out));
  } else {
    const T m = WithDType<T>::from_f64(mean);
    const T s = WithDType<T>::from_f64(std);
    bool finite;
    if constexpr (std::is_same_v<T, f8e4m3>) {
      // E4M3 has no infinities; its largest magnitude and the NaN code count
      // as not finite here.
      finite = (s.bits & 0x7F) < 0x7E;
    } else {
      finite = std::isfinite(s.to_f32());
    }
    if (!finite) return tl::unexpected(facility_error(kBadVariance));
    Vec<T> out = TRY(allocate<T>(shape, "rand_normal"));
    auto& rng = thread_rng();
    const float mf = m.to_f32();
    const float sf = s.to_f32();
    for (auto& v : out) {
      const T z = WithDType<T>::from_f64(standard(rng));
      const T scaled = T::from_f32(z.to_f32() * sf);
      v = T::from_f32(scaled.to_f32() + mf);
    }
    return CpuStorage::from_vec<T>(std::move(out));
  }
}

}  // namespace

Result<CpuStorage> CpuDevice::zeros_impl(const Shape& shape, DType dtype) const {
  if (is_storage_only(dtype)) {
    return tl::unexpected(Error::unsupported_dtype_for_op(dtype, "zeros"));
  }
  return with_elem_type(dtype, [&](auto tag) -> Result<CpuStorage> {
    using T = decltype(tag);
    Vec<T> v = TRY(allocate<T>(shape, "zeros"));
    // All-zero bytes are 0 (+0.0) for every computable type.
    if (!v.empty()) std::memset(static_cast<void*>(v.data()), 0, v.size() * sizeof(T));
    return CpuStorage::from_vec<T>(std::move(v));
  });
}

Result<CpuStorage> CpuDevice::alloc_uninit(const Shape& shape, DType dtype) const {
  if (is_storage_only(dtype)) {
    return tl::unexpected(Error::unsupported_dtype_for_op(dtype, "alloc_uninit"));
  }
  return with_elem_type(dtype, [&](auto tag) -> Result<CpuStorage> {
    using T = decltype(tag);
    Vec<T> v = TRY(allocate<T>(shape, "alloc_uninit"));
    return CpuStorage::from_vec<T>(std::move(v));
  });
}

Result<CpuStorage> CpuDevice::rand_uniform(const Shape& shape, DType dtype, double lo,
                                           double up) const {
  switch (dtype) {
    case DType::BF16: return uniform_typed<bf16>(shape, lo, up);
    case DType::F16: return uniform_typed<f16>(shape, lo, up);
    case DType::F32: return uniform_typed<float>(shape, lo, up);
    case DType::F64: return uniform_typed<double>(shape, lo, up);
    case DType::F8E4M3: return uniform_typed<f8e4m3>(shape, lo, up);
    default: return tl::unexpected(Error::unsupported_dtype_for_op(dtype, "rand_uniform"));
  }
}

Result<CpuStorage> CpuDevice::rand_normal(const Shape& shape, DType dtype, double mean,
                                          double std) const {
  switch (dtype) {
    case DType::BF16: return normal_typed<bf16>(shape, mean, std);
    case DType::F16: return normal_typed<f16>(shape, mean, std);
    case DType::F32: return normal_typed<float>(shape, mean, std);
    case DType::F64: return normal_typed<double>(shape, mean, std);
    case DType::F8E4M3: return normal_typed<f8e4m3>(shape, mean, std);
    default: return tl::unexpected(Error::unsupported_dtype_for_op(dtype, "rand_normal"));
  }
}

Result<void> CpuDevice::set_seed(uint64_t) const {
  return tl::unexpected(Error::msg("cannot seed the CPU rng with set_seed"));
}

Result<uint64_t> CpuDevice::get_current_seed() const {
  return tl::unexpected(Error::msg("cannot get the CPU rng seed with get_current_seed"));
}

}  // namespace tessra_core
