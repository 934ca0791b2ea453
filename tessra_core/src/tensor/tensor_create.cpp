// The constructors of Tensor: fills, host data, raw bytes, sequences and
// random values. Each turns its shape argument into a Shape, obtains new
// storage through the device and wraps it with from_storage.
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

static_assert(std::endian::native == std::endian::little,
              "raw buffers hold little-endian values and are copied byte for byte");

namespace {

// A constant written once into unwritten storage.
Result<Tensor> filled(const Scalar& value, const Shape& shape, Device device, bool is_variable) {
  Storage storage = TRY(alloc_uninit(device, shape, value.dtype()));
  TRY(storage.const_set(value, Layout::contiguous(shape)));
  return from_storage(std::move(storage), shape, BackpropOp(), is_variable);
}

template <class T>
double widen(T v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<double>(v);
  } else {
    return v.to_f64();
  }
}

}  // namespace

Result<Tensor> Tensor::zeros_impl(const Shape& shape, DType dtype, Device device,
                                  bool is_variable) {
  Storage storage = TRY(tessra_core::zeros(device, shape, dtype));
  return from_storage(std::move(storage), shape, BackpropOp(), is_variable);
}

Result<Tensor> Tensor::zeros(const Shape& shape, DType dtype, Device device) {
  return zeros_impl(shape, dtype, device, false);
}

Result<Tensor> Tensor::ones_impl(const Shape& shape, DType dtype, Device device,
                                 bool is_variable) {
  // Allocation comes first so that a storage-only type is refused by the
  // device ("alloc_uninit") before Scalar::one is asked for it.
  Storage storage = TRY(alloc_uninit(device, shape, dtype));
  const Scalar one = TRY(Scalar::one(dtype));
  TRY(storage.const_set(one, Layout::contiguous(shape)));
  return from_storage(std::move(storage), shape, BackpropOp(), is_variable);
}

Result<Tensor> Tensor::ones(const Shape& shape, DType dtype, Device device) {
  return ones_impl(shape, dtype, device, false);
}

Result<Tensor> Tensor::full(const Scalar& value, const Shape& shape, Device device) {
  return filled(value, shape, device, false);
}

Result<Tensor> Tensor::empty_impl(const Shape& shape, DType dtype, Device device,
                                  bool is_variable) {
  Storage storage = TRY(alloc_uninit(device, shape, dtype));
  return from_storage(std::move(storage), shape, BackpropOp(), is_variable);
}

template <WithDTypeType T>
Result<Tensor> Tensor::from_vec_impl(Vec<T> data, const Shape& shape, Device device,
                                     bool is_variable) {
  if (data.size() != shape.elem_count()) {
    return tl::unexpected(Error::buffer_shape_mismatch(data.size(), shape));
  }
  Storage storage = TRY(storage_owned(device, std::move(data)));
  return from_storage(std::move(storage), shape, BackpropOp(), is_variable);
}

template <WithDTypeType T>
Result<Tensor> Tensor::from_slice(std::span<const T> data, const Shape& shape, Device device) {
  if (data.size() != shape.elem_count()) {
    return tl::unexpected(Error::buffer_shape_mismatch(data.size(), shape));
  }
  Storage storage = TRY(storage_from_cpu_storage(device, CpuStorage::from_slice(data)));
  return from_storage(std::move(storage), shape, BackpropOp(), false);
}

template <class T>
Result<Tensor> Tensor::arange_step(T start, T end, T step, Device device) {
  if (step == T(0)) return tl::unexpected(Error::msg("step cannot be zero"));
  bool ascending = true;  // unsigned steps are never below zero
  if constexpr (!std::is_unsigned_v<T>) ascending = step >= T(0);  // false for a NaN step
  Vec<T> data;
  if constexpr (std::is_integral_v<T>) {
    // The count is known for integers: reserve it once. Distances are taken
    // modulo 2^64, which is exact for every integer type here.
    if (ascending ? start < end : start > end) {
      const uint64_t dist = ascending ? uint64_t(end) - uint64_t(start)
                                      : uint64_t(start) - uint64_t(end);
      const uint64_t mag = ascending ? uint64_t(step) : uint64_t(0) - uint64_t(step);
      data.reserve(static_cast<std::size_t>(dist / mag + (dist % mag != 0)));
    }
  }
  T v = start;
  while (ascending ? v < end : v > end) {
    data.push_back(v);
    T next;
    if constexpr (std::is_integral_v<T>) {
      // A sum outside T's range lies beyond end as well: the sequence is over.
      if (__builtin_add_overflow(v, step, &next)) break;
    } else {
      next = static_cast<T>(v + step);
      if (next == v) {
        return tl::unexpected(Error::msg("arange_step: step " + detail::display_text(step) +
                                         " does not change the value " +
                                         detail::display_text(v)));
      }
    }
    v = next;
  }
  const std::size_t count = data.size();
  return from_vec_impl(std::move(data), Shape(count), device, false);
}

template <WithDTypeType T>
Result<Tensor> Tensor::rand_impl(T lo, T up, const Shape& shape, Device device, bool is_variable) {
  return rand_f64_impl(widen(lo), widen(up), shape, WithDType<T>::ELEMENT_TYPE, device,
                       is_variable);
}

template <WithDTypeType T>
Result<Tensor> Tensor::randn_impl(T mean, T std, const Shape& shape, Device device,
                                  bool is_variable) {
  return randn_f64_impl(widen(mean), widen(std), shape, WithDType<T>::ELEMENT_TYPE, device,
                        is_variable);
}

Result<Tensor> Tensor::rand_f64_impl(double lo, double up, const Shape& shape, DType dtype,
                                     Device device, bool is_variable) {
  Storage storage = TRY(rand_uniform_f64(device, lo, up, shape, dtype));
  return from_storage(std::move(storage), shape, BackpropOp(), is_variable);
}

Result<Tensor> Tensor::randn_f64_impl(double mean, double std, const Shape& shape, DType dtype,
                                      Device device, bool is_variable) {
  Storage storage = TRY(rand_normal_f64(device, mean, std, shape, dtype));
  return from_storage(std::move(storage), shape, BackpropOp(), is_variable);
}

Result<Tensor> Tensor::zeros_like() const { return zeros(shape(), dtype(), device()); }

Result<Tensor> Tensor::ones_like() const { return ones(shape(), dtype(), device()); }

Result<Tensor> Tensor::rand_like(double lo, double up) const {
  return rand_f64_impl(lo, up, shape(), dtype(), device(), false);
}

template <WithDTypeType T>
Result<Tensor> convert_slice(std::span<const uint8_t> bytes, std::span<const std::size_t> dims,
                             Device device) {
  const std::size_t count = bytes.size() / sizeof(T);
  const Shape shape(dims);
  if (count != shape.elem_count()) {
    return tl::unexpected(Error::buffer_shape_mismatch(count, shape));
  }
  // One copy of exactly count whole elements into an aligned buffer, whatever
  // the alignment of the bytes; the buffer then becomes the storage.
  Vec<T> values(count);
  if (count != 0) std::memcpy(values.data(), bytes.data(), count * sizeof(T));
  return Tensor::from_vec_impl(std::move(values), shape, device, false);
}

Result<Tensor> Tensor::from_raw_buffer(std::span<const uint8_t> bytes, DType dtype,
                                       std::span<const std::size_t> dims, Device device) {
  switch (dtype) {
    case DType::U8: return from_slice(bytes, Shape(dims), device);
    case DType::F8E4M3: return convert_slice<f8e4m3>(bytes, dims, device);
    case DType::U32: return convert_slice<uint32_t>(bytes, dims, device);
    case DType::I16: return convert_slice<int16_t>(bytes, dims, device);
    case DType::I32: return convert_slice<int32_t>(bytes, dims, device);
    case DType::I64: return convert_slice<int64_t>(bytes, dims, device);
    case DType::BF16: return convert_slice<bf16>(bytes, dims, device);
    case DType::F16: return convert_slice<f16>(bytes, dims, device);
    case DType::F32: return convert_slice<float>(bytes, dims, device);
    case DType::F64: return convert_slice<double>(bytes, dims, device);
    case DType::F6E2M3:
    case DType::F6E3M2:
    case DType::F4:
    case DType::F8E8M0:
      switch (device.kind()) {
        case Device::Kind::Cuda:
          return tl::unexpected(Error(Error::Message{"CUDA support not compiled"}));
        case Device::Kind::Metal:
          return tl::unexpected(Error(Error::Message{"Metal support not compiled"}));
        case Device::Kind::Cpu: break;
      }
      return from_storage(
          Storage(CpuStorage::from_packed_bytes(dtype, Vec<uint8_t>(bytes.begin(), bytes.end()))),
          Shape(dims), BackpropOp(), false);
  }
  throw Panic("from_raw_buffer: invalid element type");
}

// ---- Explicit instantiations ----

template Result<Tensor> Tensor::from_vec_impl<uint8_t>(Vec<uint8_t>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<uint32_t>(Vec<uint32_t>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<int16_t>(Vec<int16_t>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<int32_t>(Vec<int32_t>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<int64_t>(Vec<int64_t>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<bf16>(Vec<bf16>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<f16>(Vec<f16>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<float>(Vec<float>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<double>(Vec<double>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_vec_impl<f8e4m3>(Vec<f8e4m3>, const Shape&, Device, bool);
template Result<Tensor> Tensor::from_slice<uint8_t>(std::span<const uint8_t>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<uint32_t>(std::span<const uint32_t>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<int16_t>(std::span<const int16_t>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<int32_t>(std::span<const int32_t>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<int64_t>(std::span<const int64_t>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<bf16>(std::span<const bf16>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<f16>(std::span<const f16>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<float>(std::span<const float>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<double>(std::span<const double>, const Shape&, Device);
template Result<Tensor> Tensor::from_slice<f8e4m3>(std::span<const f8e4m3>, const Shape&, Device);

template Result<Tensor> Tensor::arange_step<uint8_t>(uint8_t, uint8_t, uint8_t, Device);
template Result<Tensor> Tensor::arange_step<uint32_t>(uint32_t, uint32_t, uint32_t, Device);
template Result<Tensor> Tensor::arange_step<int16_t>(int16_t, int16_t, int16_t, Device);
template Result<Tensor> Tensor::arange_step<int32_t>(int32_t, int32_t, int32_t, Device);
template Result<Tensor> Tensor::arange_step<int64_t>(int64_t, int64_t, int64_t, Device);
template Result<Tensor> Tensor::arange_step<float>(float, float, float, Device);
template Result<Tensor> Tensor::arange_step<double>(double, double, double, Device);

template Result<Tensor> Tensor::rand_impl<bf16>(bf16, bf16, const Shape&, Device, bool);
template Result<Tensor> Tensor::rand_impl<f16>(f16, f16, const Shape&, Device, bool);
template Result<Tensor> Tensor::rand_impl<float>(float, float, const Shape&, Device, bool);
template Result<Tensor> Tensor::rand_impl<double>(double, double, const Shape&, Device, bool);
template Result<Tensor> Tensor::rand_impl<f8e4m3>(f8e4m3, f8e4m3, const Shape&, Device, bool);
template Result<Tensor> Tensor::randn_impl<bf16>(bf16, bf16, const Shape&, Device, bool);
template Result<Tensor> Tensor::randn_impl<f16>(f16, f16, const Shape&, Device, bool);
template Result<Tensor> Tensor::randn_impl<float>(float, float, const Shape&, Device, bool);
template Result<Tensor> Tensor::randn_impl<double>(double, double, const Shape&, Device, bool);
template Result<Tensor> Tensor::randn_impl<f8e4m3>(f8e4m3, f8e4m3, const Shape&, Device, bool);

template Result<Tensor> convert_slice<uint32_t>(std::span<const uint8_t>,
                                                std::span<const std::size_t>, Device);
template Result<Tensor> convert_slice<int16_t>(std::span<const uint8_t>,
                                               std::span<const std::size_t>, Device);
template Result<Tensor> convert_slice<int32_t>(std::span<const uint8_t>,
                                               std::span<const std::size_t>, Device);
template Result<Tensor> convert_slice<int64_t>(std::span<const uint8_t>,
                                               std::span<const std::size_t>, Device);
template Result<Tensor> convert_slice<bf16>(std::span<const uint8_t>,
                                            std::span<const std::size_t>, Device);
template Result<Tensor> convert_slice<f16>(std::span<const uint8_t>,
                                           std::span<const std::size_t>, Device);
template Result<Tensor> convert_slice<float>(std::span<const uint8_t>,
                                             std::span<const std::size_t>, Device);
template Result<Tensor> convert_slice<double>(std::span<const uint8_t>,
                                              std::span<const std::size_t>, Device);

}  // namespace tessra_core
