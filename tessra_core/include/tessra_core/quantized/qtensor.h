// QTensor: a shaped tensor whose values stay in a quantized storage, and the
// conversions from raw GGML bytes (what model files store) into one.
//
// Every QTensor has at least one dimension and a last dimension that is a
// multiple of its storage's block size; its values are the storage's values
// in row-major order. It is immutable once built and is shared between
// threads by reference counting (std::shared_ptr<const QTensor>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/quantized/ggml_dtype.h"
#include "tessra_core/quantized/qstorage.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"
#include "tessra_core/vec.h"

namespace tessra_core {

class PackedCache;
enum class X86Level : uint8_t;
enum class UnitKernel : uint8_t;

class QTensor {
 public:
  // A tensor over `storage` with `shape`, after check_shape. Also fails when
  // the storage holds fewer values than the shape describes ("quantized
  // storage holds {} values, shape {} needs {}"), which would make the matrix
  // products read past it. On failure the storage is released.
  [[nodiscard]] static Result<QTensor> new_(QStorage storage, const Shape& shape);

  // Fails with "scalar tensor cannot be quantized {shape}" for a shape without
  // dimensions, then with "quantized tensor must have their last dim divisible
  // by block size {shape} {block size}". A last dimension of 0 passes.
  [[nodiscard]] static Result<void> check_shape(const Shape& shape, std::size_t block_size);

  // src's values (converted to f32, read in row-major order through src's
  // layout, so views work) quantized into a new tensor of `dtype` with src's
  // shape. Fails with check_shape's messages, then "tensor size ({shape}) is
  // not divisible by block size {}".
  [[nodiscard]] static Result<QTensor> quantize(const Tensor& src, GgmlDType dtype);
  // As quantize, weighted per column by imatrix_weights, whose length must be
  // src's last dimension ("imatrix weights must have the same length {} as the
  // last dim of src {}"); only Q2K to Q6K offer it ("`from_float_imatrix` is
  // unimplemented for {dtype}" otherwise).
  [[nodiscard]] static Result<QTensor> quantize_imatrix(const Tensor& src,
                                                        std::span<const float> imatrix_weights,
                                                        GgmlDType dtype);

  // The values as a new F32 (F16) tensor of this shape on `device`.
  [[nodiscard]] Result<Tensor> dequantize(Device device) const;
  [[nodiscard]] Result<Tensor> dequantize_f16(Device device) const;

  // The storage's bytes in the published layouts, borrowed from this tensor.
  [[nodiscard]] Result<std::span<const uint8_t>> data() const { return storage_.data(); }
  GgmlDType dtype() const { return storage_.dtype(); }
  Device device() const { return storage_.device(); }
  const Shape& shape() const { return shape_; }
  const QStorage& storage() const { return storage_; }

  // The routed-expert product exists only for CUDA storages: here it always
  // fails with "indexed_moe_forward is not implemented in this platform!".
  [[nodiscard]] Result<Tensor> indexed_moe_forward(const Tensor& x, const Tensor& ids) const;

  // x x w^T for every weight w (n_i rows of k values), sharing one
  // quantization of x, as one task list on the barrier pool. Declines (an
  // empty optional, nothing computed) unless the x86 kernel level is
  // Avx512Vnni, weights is not empty, x is a contiguous CPU F32 tensor of at
  // least one dimension (k its last, m the product of the others), and every
  // weight has two dimensions (n_i, k), the first weight's type, and passes
  // the repacked road's gate. Output i has x's shape with the last dimension
  // n_i. Errors come only from reading x and building the outputs.
  // biases, when not empty, holds one entry per weight: null, or a contiguous
  // CPU F32 tensor of n_i values added to every row of output i (otherwise
  // the call declines).
  [[nodiscard]] static Result<std::optional<std::vector<Tensor>>> gemv_fused_shared_lhs(
      std::span<const QTensor* const> weights, const Tensor& x,
      std::span<const Tensor* const> biases = {});
  // The same with an explicit kernel level and unit family (the tests take
  // the fused road this way on any processor).
  [[nodiscard]] static Result<std::optional<std::vector<Tensor>>> gemv_fused_shared_lhs_with(
      std::optional<X86Level> lvl, UnitKernel kernel, std::span<const QTensor* const> weights,
      const Tensor& x, std::span<const Tensor* const> biases = {});

  // The repacked copies of this weight for the x86 matrix-product road
  // (repack.h), filled by the first products that need them. Shared by every
  // owner of this tensor and freed with it; thread-safe.
  PackedCache& packed_cache() const { return *packed_cache_; }

 private:
  QTensor(Shape shape, QStorage storage);

  Shape shape_;
  QStorage storage_;
  std::shared_ptr<PackedCache> packed_cache_;
};

// Debug text: "QTensor[{shape}; {dtype}]", e.g. "QTensor[[4096, 1024]; Q4K]".
std::string to_string(const QTensor& t);

// bf16 values widened to f32 (a NaN gets its quiet bit), and f32 values
// narrowed to bf16 (nearest, ties to even; a NaN stays a quiet NaN), in
// chunks of 32768 elements on the process-wide barrier pool.
Vec<float> widen_bf16(std::span<const bf16> src);
Vec<bf16> narrow_bf16(std::span<const float> src);

// A QTensor of `dtype` and dims (outermost first) from raw GGML bytes, which
// are copied (the caller keeps them). Uses the first n_elems / block size x
// bytes per block bytes and ignores the rest. Fails with "the number of
// elements {} is not divisible by the block size {}", "quantized type {} is
// not supported yet" (Q8_1, Q8K), the not-built error of a GPU device, "the
// number of elements of {dims} does not fit in 64 bits", "tensor data holds {}
// bytes, {} are needed" (a short slice), and QTensor::new_'s errors.
[[nodiscard]] Result<QTensor> qtensor_from_ggml(GgmlDType dtype, std::span<const uint8_t> raw,
                                                std::vector<std::size_t> dims, Device device);
// The same without copying: the tensor reads `raw` in place and keeps `owner`
// (e.g. the shared_ptr<const MappedFile> that maps them) alive; bytes not
// aligned for the type are copied instead. `file`, when given, is that
// mapping: once the products have repacked the bytes, their pages are given
// back (see QuantizedType::release_source_pages).
[[nodiscard]] Result<QTensor> qtensor_from_ggml_shared(GgmlDType dtype,
                                                       std::span<const uint8_t> raw,
                                                       std::shared_ptr<const void> owner,
                                                       std::vector<std::size_t> dims,
                                                       Device device,
                                                       const MappedFile* file = nullptr);

}  // namespace tessra_core
