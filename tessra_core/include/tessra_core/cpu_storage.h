// CpuStorage: the buffer behind every tensor on the CPU.
//
// One variant per DType, in DType order (variant index == DType value). The ten
// computable types own a Vec<T> of their elements; the four storage-only types
// (F6E2M3, F6E3M2, F4, F8E8M0) own their packed bytes as read from a file and
// refuse every operation that needs typed elements.
//
// The array is the whole buffer; which elements form a tensor, and in which
// order, is told by a Layout passed beside the storage, never stored in it.
// Operations read their inputs and return a new, contiguous storage (row-major
// order of the layout's shape); only const_set, scatter_set, scatter_add_set,
// copy_strided_src and copy2d write into an existing storage.
//
// The backend operations are declared here and defined by the kernel families
// (cpu/*.cpp), one element-type switch per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/layout.h"
#include "tessra_core/scalar.h"
#include "tessra_core/vec.h"

namespace tessra_core {

// The reductions of reduce_op, with the names used in messages.
enum class ReductionKind : uint8_t { Sum, Min, Max, ArgMin, ArgMax };
std::string_view to_string(ReductionKind k);  // "sum", "min", "max", "argmin", "argmax"

// The elementwise comparisons of cmp, each "left OP right".
enum class CompareOp : uint8_t { Eq, Ne, Le, Ge, Lt, Gt };
std::string_view to_string(CompareOp op);  // "eq", "ne", "le", "ge", "lt", "gt"

class CpuStorage {
 public:
  using Variant = std::variant<Vec<uint8_t>, Vec<uint32_t>, Vec<int16_t>, Vec<int32_t>,
                               Vec<int64_t>, Vec<bf16>, Vec<f16>, Vec<float>, Vec<double>,
                               Vec<f8e4m3>,
                               // storage-only: packed bytes
                               Vec<uint8_t>, Vec<uint8_t>, Vec<uint8_t>, Vec<uint8_t>>;

  // storage_from_vec: takes over the array, no copy.
  template <WithDTypeType T>
  static CpuStorage from_vec(Vec<T> v) {
    return CpuStorage(Variant(std::in_place_index<index_of<T>()>, std::move(v)));
  }
  // storage_from_slice: copies the values.
  template <WithDTypeType T>
  static CpuStorage from_slice(std::span<const T> s) {
    return from_vec(Vec<T>(s.begin(), s.end()));
  }
  // A storage-only type's packed bytes; `dtype` must be storage-only.
  static CpuStorage from_packed_bytes(DType dtype, Vec<uint8_t> bytes);

  DType dtype() const { return static_cast<DType>(v_.index()); }
  Device device() const { return Device::cpu(); }
  // Number of array entries: elements, or bytes for the storage-only types.
  std::size_t len() const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // The whole element array when the storage holds T, else nullptr.
  template <WithDTypeType T>
  const Vec<T>* get_if() const {
    return dtype() == WithDType<T>::ELEMENT_TYPE ? &std::get<index_of<T>()>(v_) : nullptr;
  }
  template <WithDTypeType T>
  Vec<T>* get_if() {
    return dtype() == WithDType<T>::ELEMENT_TYPE ? &std::get<index_of<T>()>(v_) : nullptr;
  }

  // The raw bytes of the whole array (any variant).
  std::span<const uint8_t> bytes() const;

  // Deep copy of the whole array, storage-only variants included.
  CpuStorage try_clone() const { return *this; }

  // --- Backend operations (definitions live with their kernel families). ---
  // Element-wise unary/binary operations: Op is one of the descriptors in op.h.
  template <class Op>
  [[nodiscard]] Result<CpuStorage> unary_impl(const Layout& layout) const;
  template <class Op>
  [[nodiscard]] Result<CpuStorage> binary_impl(const CpuStorage& rhs, const Layout& lhs_l,
                                               const Layout& rhs_l) const;

  // Copies and fill (cpu/copy.cpp). copy_strided_src writes the
  // source view's elements, row-major, into dst from dst_offset on; copy2d
  // copies d1 rows of d2 elements; const_set writes s into every element the
  // layout reaches.
  [[nodiscard]] Result<void> copy_strided_src(CpuStorage& dst, std::size_t dst_offset,
                                              const Layout& src_l) const;
  [[nodiscard]] Result<void> copy2d(CpuStorage& dst, std::size_t d1, std::size_t d2,
                                    std::size_t src_stride1, std::size_t dst_stride1,
                                    std::size_t src_offset, std::size_t dst_offset) const;
  [[nodiscard]] Result<void> const_set(const Scalar& s, const Layout& layout);

  // Reductions (cpu/reduce.cpp): the reduced dims stay with size 1.
  [[nodiscard]] Result<CpuStorage> reduce_op(ReductionKind op, const Layout& layout,
                                             std::span<const std::size_t> dims) const;

  // Comparison and select by mask (cpu/cmp.cpp); serial, any layouts.
  // cmp: a U8 mask of 0 and 1 in row-major order of lhs_l's shape, each byte
  // "lhs OP rhs" (IEEE results for the float types, NaN unordered, -0 == +0).
  // Different element types or a storage-only type: BinaryDTypeMismatch op
  // "cmp".
  [[nodiscard]] Result<CpuStorage> cmp(CompareOp op, const CpuStorage& rhs, const Layout& lhs_l,
                                       const Layout& rhs_l) const;
  // where_cond, called on the predicate (U8, U32, I16, I32 or I64; an element
  // is true when any of its bits is set): element i is on_true's where the
  // predicate's is true, else on_false's, copied bit for bit. Another
  // predicate type: UnsupportedDTypeForOp {type, "where-cond"} (no
  // backtrace); value types that differ or are storage-only:
  // BinaryDTypeMismatch op "where".
  [[nodiscard]] Result<CpuStorage> where_cond(const Layout& layout, const CpuStorage& on_true,
                                              const Layout& on_true_l,
                                              const CpuStorage& on_false,
                                              const Layout& on_false_l) const;

  // Indexing kernels (cpu/index.cpp), serial. Index elements become
  // unsigned 64-bit positions (signed ones sign-extended, so a negative index
  // is never in range); the largest value of the index type is the null
  // index, which names no position: the selecting kernels put a zero there,
  // the writing kernels skip it. Index types: U8, U32, I64, and for
  // scatter_add_set and index_add also I16 and I32; another type is
  // UnsupportedDTypeForOp naming the index type and the operation
  // ("index-select", "gather", "scatter", "scatter-add", "index-add"). A
  // position at or past the dimension's size: InvalidIndex. The layouts must
  // be contiguous where a kernel reads in one piece (ContiguousOnly); shapes
  // and the dimension are the caller's to settle (a broken guarantee throws
  // Panic, no element outside a buffer is ever touched).
  //
  // index_select: slices ids[k] of dim, in ids order (ids of rank 1, any
  // stride; the source contiguous).
  [[nodiscard]] Result<CpuStorage> index_select(const CpuStorage& ids, const Layout& l,
                                                const Layout& ids_l, std::size_t dim) const;
  // gather: element p of the ids' shape is the source element at p with its
  // coordinate along dim replaced by ids[p].
  [[nodiscard]] Result<CpuStorage> gather(const Layout& l, const CpuStorage& ids,
                                          const Layout& ids_l, std::size_t dim) const;
  // In place into this (contiguous) storage: source element p is stored at /
  // added to the element at p with its coordinate along dim replaced by
  // ids[p]. Value types must match (BinaryDTypeMismatch op "scatter").
  [[nodiscard]] Result<void> scatter_set(const Layout& l, const CpuStorage& ids,
                                         const Layout& ids_l, const CpuStorage& src,
                                         const Layout& src_l, std::size_t dim);
  [[nodiscard]] Result<void> scatter_add_set(const Layout& l, const CpuStorage& ids,
                                             const Layout& ids_l, const CpuStorage& src,
                                             const Layout& src_l, std::size_t dim);
  // A contiguous copy of this storage's view with source slice k of dim added
  // into slice ids[k]; this storage is only read.
  [[nodiscard]] Result<CpuStorage> index_add(const Layout& l, const CpuStorage& ids,
                                             const Layout& ids_l, const CpuStorage& src,
                                             const Layout& src_l, std::size_t dim) const;

  // Image kernels over (batch, channels, height, width) views
  // (cpu/pool.cpp). avg_pool2d: the mean of each kernel window,
  // windows starting at multiples of the stride (strides at least 1, the
  // kernel within the image: the caller checks). upsample_nearest2d: output
  // (r, c) copies source (r * h / out_h, c * w / out_w), scale in double.
  [[nodiscard]] Result<CpuStorage> avg_pool2d(const Layout& l,
                                              std::pair<std::size_t, std::size_t> kernel,
                                              std::pair<std::size_t, std::size_t> stride) const;
  [[nodiscard]] Result<CpuStorage> upsample_nearest2d(const Layout& l, std::size_t out_h,
                                                      std::size_t out_w) const;

  // Batched matrix product (cpu/matmul.cpp); bmnk = (b, m, n, k).
  [[nodiscard]] Result<CpuStorage> matmul(const CpuStorage& rhs,
                                          std::array<std::size_t, 4> bmnk,
                                          const Layout& lhs_l, const Layout& rhs_l) const;

  // --- Element-type conversion and scalar-parameter maps ---
  // Each reads the elements the layout addresses, in row-major order, and
  // returns a new contiguous storage; this storage is only read.
  //
  // to_dtype (cpu/convert.cpp): every element converted to `dtype` by
  // the rule of the (source, target) pair; all 100 pairs of the ten computable
  // types, bit-exact. A storage-only source or target gives
  // UnsupportedDTypeForOp {.., "to_dtype"} naming the target when the target
  // is storage-only, else the source.
  [[nodiscard]] Result<CpuStorage> to_dtype(const Layout& layout, DType dtype) const;
  // affine, elu, powf (cpu/affine.cpp): the parameters are converted
  // once to the element type (f64 -> T rule of to_dtype), then per element
  //   affine: x * mul + add, two rounded (integers: wrapping) steps;
  //   elu:    x when its sign bit is clear, else (exp(x) - 1) * alpha;
  //   powf:   pow(x, e).
  // BF16, F16 and F8E4M3 compute each step in f32 and round back. affine
  // refuses the storage-only types (op "map1"); elu and powf accept only
  // BF16, F16, F32, F64 and F8E4M3 (op "elu" / "powf").
  [[nodiscard]] Result<CpuStorage> affine(const Layout& layout, double mul, double add) const;
  [[nodiscard]] Result<CpuStorage> elu(const Layout& layout, double alpha) const;
  [[nodiscard]] Result<CpuStorage> powf(const Layout& layout, double e) const;

 private:
  explicit CpuStorage(Variant v) : v_(std::move(v)) {}

  template <class T>
  static constexpr std::size_t index_of() {
    return static_cast<std::size_t>(WithDType<T>::ELEMENT_TYPE);
  }

  Variant v_;
};

// cpu_storage_as_slice: borrows the whole element array as T, or fails with
// UnexpectedDType {"unexpected dtype", expected T's type, got the storage's}.
template <WithDTypeType T>
[[nodiscard]] Result<std::span<const T>> cpu_storage_as_slice(const CpuStorage& s) {
  if (const Vec<T>* v = s.get_if<T>()) return std::span<const T>(v->data(), v->size());
  return tl::unexpected(
      Error::unexpected_dtype("unexpected dtype", WithDType<T>::ELEMENT_TYPE, s.dtype()));
}

// Calls f(vec) with the typed array of a computable storage, switching once on
// the variant. Storage-only variants call on_storage_only(dtype) instead.
template <class S, class F, class G>
decltype(auto) visit_computable(S& storage, F&& f, G&& on_storage_only) {
  auto& v = storage.variant();
  switch (storage.dtype()) {
    case DType::U8: return f(std::get<0>(v));
    case DType::U32: return f(std::get<1>(v));
    case DType::I16: return f(std::get<2>(v));
    case DType::I32: return f(std::get<3>(v));
    case DType::I64: return f(std::get<4>(v));
    case DType::BF16: return f(std::get<5>(v));
    case DType::F16: return f(std::get<6>(v));
    case DType::F32: return f(std::get<7>(v));
    case DType::F64: return f(std::get<8>(v));
    case DType::F8E4M3: return f(std::get<9>(v));
    default: return on_storage_only(storage.dtype());
  }
}

}  // namespace tessra_core
