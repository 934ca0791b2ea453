// Storage: the owner of a tensor's elements, one arm per device kind.
//
// The Cpu arm holds a CpuStorage; the Cuda and Metal arms hold the placeholder
// storages, which this build can never create. Every operation here checks its
// operands (same device, and where needed same element type), picks the arm
// and forwards to that arm's implementation with the layouts unchanged,
// wrapping a returned storage in the same arm. Nothing here computes on
// elements.
//
// A Storage is shared between tensors behind a reader-writer lock (tensor.h):
// the operations that read take it by const reference and may run
// concurrently; the in-place ones (const_set, and the destination of
// copy_strided_src / copy2d) need exclusive access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/placeholder_backend.h"
#include "tessra_core/error.h"
#include "tessra_core/layout.h"
#include "tessra_core/scalar.h"
#include "tessra_core/shape.h"

namespace tessra_core {

// The custom-operation interfaces (op.h).
class CustomOp1;
class CustomOp2;
class CustomOp3;

class Storage {
 public:
  using Arm = DeviceKind;
  using Variant = std::variant<CpuStorage, CudaStorage, MetalStorage>;

  Storage(CpuStorage s) : v_(std::move(s)) {}
  Storage(CudaStorage s) : v_(std::move(s)) {}
  Storage(MetalStorage s) : v_(std::move(s)) {}

  Arm arm() const { return static_cast<Arm>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // The payload when the storage is in T's arm, else nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  // Cpu: the CpuStorage's element type / the CPU device. The placeholders
  // answer for their arms (they throw Panic; none can exist).
  DType dtype() const;
  Device device() const;

  // BinaryDeviceMismatch {this location, rhs location, op} unless both live on
  // one device; two Cpu storages always pass.
  [[nodiscard]] Result<void> same_device(const Storage& rhs, std::string_view op) const;
  // BinaryDTypeMismatch {this type, rhs type, op} unless the types are equal.
  [[nodiscard]] Result<void> same_dtype(const Storage& rhs, std::string_view op) const;

  // ---- Forwarding operations ----

  // Elementwise binary operation B (Add, Sub, Mul, Div, Maximum, Minimum of
  // op.h): device then dtype checks named B::NAME, then the arm's binary_impl.
  template <class B>
  [[nodiscard]] Result<Storage> binary_impl(const Storage& rhs, const Layout& lhs_l,
                                            const Layout& rhs_l) const;
  // Elementwise unary operation U (op.h); no checks.
  template <class U>
  [[nodiscard]] Result<Storage> unary_impl(const Layout& layout) const;

  // Elementwise comparison "this OP rhs" into a U8 mask: device check, then
  // dtype check (BinaryDTypeMismatch), both named "cmp"; then the arm's cmp.
  [[nodiscard]] Result<Storage> cmp(CompareOp op, const Storage& rhs, const Layout& lhs_l,
                                    const Layout& rhs_l) const;
  // Select by mask, called on the predicate: the device checks and then the
  // on_true / on_false dtype check (BinaryDTypeMismatch), all named "where",
  // then the arm's where_cond (which checks the predicate's type).
  [[nodiscard]] Result<Storage> where_cond(const Layout& layout, const Storage& on_true,
                                           const Layout& on_true_l, const Storage& on_false,
                                           const Layout& on_false_l) const;

  // Batched matrix product; device and dtype checks named "matmul".
  [[nodiscard]] Result<Storage> matmul(const Storage& rhs, std::array<std::size_t, 4> bmnk,
                                       const Layout& lhs_l, const Layout& rhs_l) const;

  // conv1d, conv2d, conv_transpose1d, conv_transpose2d, avg_pool2d,
  // upsample_nearest2d: forwarded here once the convolution kernels exist.
  // Indexing (CpuStorage's kernels, cpu/index.cpp). The index and
  // source storages must be on this storage's device (BinaryDeviceMismatch
  // named after the operation); the GPU arms give their not-built error.
  [[nodiscard]] Result<Storage> index_select(const Storage& ids, const Layout& l,
                                             const Layout& ids_l, std::size_t dim) const;
  [[nodiscard]] Result<Storage> gather(const Layout& l, const Storage& ids, const Layout& ids_l,
                                       std::size_t dim) const;
  // In place into this storage (held exclusively by the caller).
  [[nodiscard]] Result<void> scatter_set(const Layout& l, const Storage& ids, const Layout& ids_l,
                                         const Storage& src, const Layout& src_l,
                                         std::size_t dim);
  [[nodiscard]] Result<void> scatter_add(const Layout& l, const Storage& ids, const Layout& ids_l,
                                         const Storage& src, const Layout& src_l,
                                         std::size_t dim);
  [[nodiscard]] Result<Storage> index_add(const Layout& l, const Storage& ids,
                                          const Layout& ids_l, const Storage& src,
                                          const Layout& src_l, std::size_t dim) const;
  // Average pooling and nearest-neighbour resizing of (b, c, h, w) views
  // (cpu/pool.cpp); the GPU arms give their not-built error.
  [[nodiscard]] Result<Storage> avg_pool2d(const Layout& l,
                                           std::pair<std::size_t, std::size_t> kernel,
                                           std::pair<std::size_t, std::size_t> stride) const;
  [[nodiscard]] Result<Storage> upsample_nearest2d(const Layout& l, std::size_t out_h,
                                                   std::size_t out_w) const;

  // Reduction over dims (kept with size 1); no checks.
  [[nodiscard]] Result<Storage> reduce_op(ReductionKind op, const Layout& layout,
                                          std::span<const std::size_t> dims) const;

  // Element-type conversion and the scalar-parameter maps x * mul + add, elu
  // and powf (CpuStorage's kernels); no checks here. The GPU arms give their
  // not-built error (NoCudaSupport / NoMetalSupport).
  [[nodiscard]] Result<Storage> affine(const Layout& layout, double mul, double add) const;
  [[nodiscard]] Result<Storage> elu(const Layout& layout, double alpha) const;
  [[nodiscard]] Result<Storage> powf(const Layout& layout, double e) const;
  [[nodiscard]] Result<Storage> to_dtype(const Layout& layout, DType dtype) const;

  // Writes s into every element the layout reaches, in place.
  [[nodiscard]] Result<void> const_set(const Scalar& s, const Layout& layout);

  // Writes the source view's elements, row-major, into dst from dst_offset on.
  // Both storages must be in one arm, else BinaryDeviceMismatch op "copy".
  [[nodiscard]] Result<void> copy_strided_src(Storage& dst, std::size_t dst_offset,
                                              const Layout& src_l) const;
  // d1 rows of d2 elements into dst; both storages in one arm, else
  // BinaryDeviceMismatch op "copy2d".
  [[nodiscard]] Result<void> copy2d(Storage& dst, std::size_t d1, std::size_t d2,
                                    std::size_t src_stride1, std::size_t dst_stride1,
                                    std::size_t src_offset, std::size_t dst_offset) const;

  // A deep copy of the whole element array, whatever the layout says.
  [[nodiscard]] Result<Storage> try_clone(const Layout& layout) const;

  // Custom operations: the arm's entry of op (cpu_fwd on the CPU) with every
  // storage and layout; returns the new storage and the shape it reports.
  // apply_op2/3 check the further storages' devices, named by op.name().
  [[nodiscard]] Result<std::pair<Storage, Shape>> apply_op1(const Layout& l,
                                                            const CustomOp1& op) const;
  [[nodiscard]] Result<std::pair<Storage, Shape>> apply_op2(const Layout& l1, const Storage& t2,
                                                            const Layout& l2,
                                                            const CustomOp2& op) const;
  [[nodiscard]] Result<std::pair<Storage, Shape>> apply_op3(const Layout& l1, const Storage& t2,
                                                            const Layout& l2, const Storage& t3,
                                                            const Layout& l3,
                                                            const CustomOp3& op) const;

 private:
  Variant v_;
};

template <class B>
Result<Storage> Storage::binary_impl(const Storage& rhs, const Layout& lhs_l,
                                     const Layout& rhs_l) const {
  TRY(same_device(rhs, B::NAME));
  TRY(same_dtype(rhs, B::NAME));
  if (const CpuStorage* l = get_if<CpuStorage>()) {
    if (const CpuStorage* r = rhs.get_if<CpuStorage>()) {
      return Storage(TRY(l->binary_impl<B>(*r, lhs_l, rhs_l)));
    }
  }
  if (const CudaStorage* l = get_if<CudaStorage>()) {
    if (const CudaStorage* r = rhs.get_if<CudaStorage>()) {
      return Storage(TRY(l->binary_impl<B>(*r, lhs_l, rhs_l)));
    }
  }
  if (const MetalStorage* l = get_if<MetalStorage>()) {
    if (const MetalStorage* r = rhs.get_if<MetalStorage>()) {
      return Storage(TRY(l->binary_impl<B>(*r, lhs_l, rhs_l)));
    }
  }
  // The device check refuses mixed arms before this point.
  throw Panic("binary_impl: storages of different devices passed the device check");
}

template <class U>
Result<Storage> Storage::unary_impl(const Layout& layout) const {
  return std::visit(
      [&](const auto& s) -> Result<Storage> { return Storage(TRY(s.template unary_impl<U>(layout))); },
      v_);
}

// The parameters of a 2-D convolution. Sizes are per group for the channels.
struct ParamsConv2D {
  std::size_t b_size = 0;
  std::size_t i_h = 0;
  std::size_t i_w = 0;
  std::size_t k_h = 0;
  std::size_t k_w = 0;
  std::size_t c_out = 0;
  std::size_t c_in = 0;
  std::size_t padding = 0;
  std::size_t stride = 1;    // at least 1 (the convolution entry refuses 0)
  std::size_t dilation = 1;
  // Optional choice of convolution algorithm; passed through, the CPU ignores it.
  std::optional<uint8_t> fwd_algo;

  // (i_h + 2 padding - dilation (k_h - 1) - 1) / stride + 1, truncating. The
  // caller guarantees stride >= 1 and that the dilated kernel fits.
  std::size_t out_h() const;
  std::size_t out_w() const;
  // [b_size, c_out, out_h, out_w].
  std::vector<std::size_t> out_dims() const;
};

}  // namespace tessra_core
