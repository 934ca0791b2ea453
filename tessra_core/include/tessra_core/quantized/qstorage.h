// QStorage: the storage of a quantized tensor.
//
// This build has only the CPU: a QStorage owns one QuantizedType object
// (quantized.h). Building one for a CUDA or Metal device fails with the
// library's not-built errors, and every operation that is handed a GPU tensor
// storage fails as well, so no GPU quantized storage can exist.
//
// Reading members may run on many threads at once; quantize and
// quantize_imatrix need exclusive access and run only while the owning tensor
// is being built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/quantized/quantized.h"

namespace tessra_core {

class Storage;

class QStorage {
 public:
  // Takes ownership of a CPU storage object (which must not be null).
  explicit QStorage(std::unique_ptr<QuantizedType> cpu);

  // A storage of `dtype` from a copy of `data` (GgmlDType's from_data: length,
  // then alignment checked). On a CUDA or Metal device the same two checks run
  // and the call then fails with the not-built error of that device.
  [[nodiscard]] static Result<QStorage> from_data(std::span<const uint8_t> data, Device device,
                                                  GgmlDType dtype);
  // The same with owned bytes, which are released before the call returns.
  [[nodiscard]] static Result<QStorage> from_data(std::vector<uint8_t> data, Device device,
                                                  GgmlDType dtype);
  // A CPU storage reading `data` in place, kept alive by `owner` (see
  // from_shared_data in quantized.h); the device rules of from_data.
  [[nodiscard]] static Result<QStorage> from_shared_data(std::span<const uint8_t> data,
                                                         std::shared_ptr<const void> owner,
                                                         Device device, GgmlDType dtype,
                                                         const MappedFile* file = nullptr);

  std::size_t block_size() const { return cpu_->block_size(); }
  GgmlDType dtype() const { return cpu_->dtype(); }
  Device device() const { return Device::cpu(); }

  // Fills this storage from the f32 values of src (exactly len() x block size
  // of them are expected). A CPU source of another element type fails with
  // the unexpected-type error {"unexpected dtype", F32, its type}; a GPU
  // source fails with "Invalid quantize storage locations do not match".
  [[nodiscard]] Result<void> quantize(const Storage& src);
  // As quantize, through QuantizedType::from_float_imatrix.
  [[nodiscard]] Result<void> quantize_imatrix(const Storage& src,
                                              std::span<const float> imatrix_weights,
                                              std::size_t n_per_row);

  // elem_count f32 values (QuantizedType::dequantize).
  [[nodiscard]] Result<CpuStorage> dequantize(std::size_t elem_count) const;
  // The elements' bytes in the published layouts, without copying; valid as
  // long as this storage lives.
  [[nodiscard]] Result<std::span<const uint8_t>> data() const;

  // The storage object, for the matrix products.
  const QuantizedType& cpu() const { return *cpu_; }

 private:
  std::unique_ptr<QuantizedType> cpu_;
};

}  // namespace tessra_core
