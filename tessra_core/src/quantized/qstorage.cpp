#include "tessra_core/quantized/qstorage.h"

#include <optional>
#include <utility>

#include "tessra_core/storage.h"

namespace tessra_core {
namespace {

// The not-built error of a GPU device; none for the CPU.
std::optional<Error> device_error(Device device) {
  if (!device.is_cpu()) return Error::not_built_for(device.kind());
  return std::nullopt;
}

Result<void> check_gpu_bytes(std::span<const uint8_t> data, GgmlDType dtype) {
  if (data.size() % block_bytes(dtype) != 0) {
    return tl::unexpected(Error::msg("Data length must be a multiple of T's size"));
  }
  if (reinterpret_cast<uintptr_t>(data.data()) % block_alignment(dtype) != 0) {
    return tl::unexpected(Error::msg("Data pointer must be aligned to T's alignment"));
  }
  return {};
}

// The f32 values of a CPU source, or the error of the source's kind.
Result<std::span<const float>> f32_source(const Storage& src) {
  const CpuStorage* cpu = src.get_if<CpuStorage>();
  if (cpu == nullptr) {
    return tl::unexpected(Error::msg("Invalid quantize storage locations do not match"));
  }
  return cpu_storage_as_slice<float>(*cpu);
}

}  // namespace

QStorage::QStorage(std::unique_ptr<QuantizedType> cpu) : cpu_(std::move(cpu)) {
  if (cpu_ == nullptr) throw Panic("QStorage built without a storage object");
}

Result<QStorage> QStorage::from_data(std::span<const uint8_t> data, Device device,
                                     GgmlDType dtype) {
  if (auto e = device_error(device)) {
    TRY(check_gpu_bytes(data, dtype));
    return tl::unexpected(std::move(*e));
  }
  return QStorage(TRY(tessra_core::from_data(dtype, data)));
}

Result<QStorage> QStorage::from_data(std::vector<uint8_t> data, Device device, GgmlDType dtype) {
  return from_data(std::span<const uint8_t>(data), device, dtype);
}

Result<QStorage> QStorage::from_shared_data(std::span<const uint8_t> data,
                                            std::shared_ptr<const void> owner, Device device,
                                            GgmlDType dtype, const MappedFile* file) {
  if (auto e = device_error(device)) {
    TRY(check_gpu_bytes(data, dtype));
    return tl::unexpected(std::move(*e));
  }
  return QStorage(TRY(tessra_core::from_shared_data(dtype, data, std::move(owner), file)));
}

Result<void> QStorage::quantize(const Storage& src) {
  const std::span<const float> xs = TRY(f32_source(src));
  cpu_->from_float(xs);
  return {};
}

Result<void> QStorage::quantize_imatrix(const Storage& src,
                                        std::span<const float> imatrix_weights,
                                        std::size_t n_per_row) {
  const std::span<const float> xs = TRY(f32_source(src));
  return cpu_->from_float_imatrix(xs, imatrix_weights, n_per_row);
}

Result<CpuStorage> QStorage::dequantize(std::size_t elem_count) const {
  return cpu_->dequantize(elem_count);
}

Result<std::span<const uint8_t>> QStorage::data() const {
  return std::span<const uint8_t>(cpu_->as_ptr(), cpu_->storage_size_in_bytes());
}

}  // namespace tessra_core
