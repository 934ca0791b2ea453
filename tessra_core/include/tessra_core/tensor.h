// Tensor: the n-dimensional array handle every part of the system passes around.
//
// A Tensor is a shared pointer to one immutable record (Tensor_): id, layout,
// element type, device, the optional record of the producing operation, the
// variable flag, and a shared reference to the Storage holding the elements.
// Copying a Tensor copies the pointer; views (narrow, reshape of a contiguous
// tensor, squeeze, ...) get a new record with a new id and their own layout
// over the same storage object.
//
// The storage sits behind a std::shared_mutex shared by all views of it:
// storage() / storage_and_layout() take the shared side, storage_mut() the
// exclusive side. Tensors are shared between threads freely (the reference
// counts and the id counter are atomic). A caller must not ask for exclusive
// access while it holds shared access to the same storage (through any view):
// that waits for ever.
//
// Creation (tensor_create.cpp) and read-back (tensor_read.cpp) are declared
// here too. Every fallible function returns Result; nothing here throws on bad
// input.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessra_core/backprop.h"
#include "tessra_core/device.h"
#include "tessra_core/device_ops.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/layout.h"
#include "tessra_core/scalar.h"
#include "tessra_core/shape.h"
#include "tessra_core/storage.h"
#include "tessra_core/strided_index.h"
#include "tessra_core/vec.h"

namespace tessra_core {

// One indexer of Tensor::index (indexer.h).
struct TensorIndexer;

// A process-wide unique tensor id. The counter starts at 1 and is never
// reset, so 0 is never an id.
struct TensorId {
  std::size_t value = 0;

  // Draws the next id (an atomic increment; only uniqueness matters).
  static TensorId new_();

  friend bool operator==(TensorId, TensorId) = default;
};

// One Storage and the reader-writer lock that guards it; shared by every
// tensor that views the storage.
struct SharedStorage {
  explicit SharedStorage(Storage s) : storage(std::move(s)) {}

  mutable std::shared_mutex lock;
  Storage storage;
};

// Shared (read) access to a tensor's storage; the lock is released when the
// guard is dropped. Keeps the storage alive while it lives.
class StorageReadGuard {
 public:
  explicit StorageReadGuard(std::shared_ptr<SharedStorage> cell)
      : cell_(std::move(cell)), lock_(cell_->lock) {}

  const Storage& get() const { return cell_->storage; }
  const Storage& operator*() const { return cell_->storage; }
  const Storage* operator->() const { return &cell_->storage; }

 private:
  std::shared_ptr<SharedStorage> cell_;  // declared first: released after the lock
  std::shared_lock<std::shared_mutex> lock_;
};

// Exclusive (write) access to a tensor's storage, for in-place operations.
class StorageWriteGuard {
 public:
  explicit StorageWriteGuard(std::shared_ptr<SharedStorage> cell)
      : cell_(std::move(cell)), lock_(cell_->lock) {}

  Storage& get() const { return cell_->storage; }
  Storage& operator*() const { return cell_->storage; }
  Storage* operator->() const { return &cell_->storage; }

 private:
  std::shared_ptr<SharedStorage> cell_;
  std::unique_lock<std::shared_mutex> lock_;
};

// The immutable record behind a Tensor. dtype and device are the storage's.
struct Tensor_ {
  TensorId id;
  std::shared_ptr<SharedStorage> storage;
  Layout layout;
  BackpropOp op;
  bool is_variable = false;
  DType dtype = DType::F32;
  Device device;
};

// A tensor or a scalar operand (maximum, minimum, clamp, cmp); defined below.
class TensorOrScalar;

class Tensor {
 public:
  explicit Tensor(std::shared_ptr<const Tensor_> inner) : inner_(std::move(inner)) {}

  // ---- Plain accessors (no failure, no locking) ----
  TensorId id() const { return inner_->id; }
  DType dtype() const { return inner_->dtype; }
  Device device() const { return inner_->device; }
  const Layout& layout() const { return inner_->layout; }
  const Shape& shape() const { return inner_->layout.shape(); }
  const std::vector<std::size_t>& dims() const { return inner_->layout.dims(); }
  std::size_t rank() const { return inner_->layout.rank(); }
  const std::vector<std::size_t>& stride() const { return inner_->layout.stride(); }
  const BackpropOp& op() const { return inner_->op; }
  bool is_variable() const { return inner_->is_variable; }
  // True for a variable or a tensor that records its producing operation.
  bool track_op() const { return inner_->is_variable || inner_->op.has_op(); }

  // ---- Validating accessors (errors through Error::bt) ----
  // Size of one dimension; the selector is resolved with op "dim".
  [[nodiscard]] Result<std::size_t> dim(Dim d) const;
  // The sizes as a tuple when the rank is exactly N, else UnexpectedRank.
  [[nodiscard]] Result<std::size_t> dims1() const;
  [[nodiscard]] Result<std::tuple<std::size_t, std::size_t>> dims2() const;
  [[nodiscard]] Result<std::tuple<std::size_t, std::size_t, std::size_t>> dims3() const;
  [[nodiscard]] Result<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> dims4()
      const;
  [[nodiscard]] Result<
      std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t>>
  dims5() const;
  // Product of the sizes; 1 for rank 0.
  std::size_t elem_count() const { return shape().elem_count(); }
  // DimensionOutOfRange {shape, dim, op} unless dim < rank.
  [[nodiscard]] Result<void> check_dim(std::size_t dim, std::string_view op) const;
  // This tensor's shape when rhs has the same shape, else BinaryShapeMismatch.
  [[nodiscard]] Result<Shape> same_shape_binary_op(const Tensor& rhs, std::string_view op) const;
  // The slice at i along dimension 0 (rank one less). Rank 0: this tensor.
  [[nodiscard]] Result<Tensor> get(std::size_t i) const;
  // The slice at index along dim, that dimension removed.
  [[nodiscard]] Result<Tensor> get_on_dim(Dim dim, std::size_t index) const;
  // The layout's offsets in row-major order. Borrows this tensor's record, so
  // it must not outlive it (hence no call on a temporary).
  StridedIndex strided_index() const& { return inner_->layout.strided_index(); }
  StridedIndex strided_index() const&& = delete;
  // Row-major contiguity of the layout; the start offset does not matter.
  bool is_contiguous() const { return inner_->layout.is_contiguous(); }

  // ---- Storage access (blocks until the lock is free; never fails) ----
  StorageReadGuard storage() const { return StorageReadGuard(inner_->storage); }
  StorageWriteGuard storage_mut() const { return StorageWriteGuard(inner_->storage); }
  // Shared access together with this tensor's layout: what operations hand
  // to the storage layer.
  std::pair<StorageReadGuard, const Layout&> storage_and_layout() const {
    return {StorageReadGuard(inner_->storage), inner_->layout};
  }

  // A new record with a fresh id over this tensor's storage, viewed through
  // `layout`. The caller guarantees that every offset the layout reaches lies
  // inside the storage. This is how view operations are built.
  Tensor view_with_layout(Layout layout, BackpropOp op) const;

  // --- shape and view operations (tensor_view.cpp, tensor_reshape.cpp) ---
  // A view is a new record with a fresh id over this tensor's storage cell
  // (nothing copied, no lock taken), a new layout, the variable flag false,
  // and a record of the operation when this tensor tracks gradients.
  // "This tensor itself" means a new handle on this very record: same id,
  // layout, record and flag. Nothing here writes into any storage; on failure
  // nothing is made. Dimension selectors that cannot be resolved fail with
  // DimensionOutOfRange named after the operation (a D printed as -1, -2, -n).

  // Positions [start, start + len) of dim ("narrow"), a view recording
  // "narrow". NarrowInvalidArguments "start > dim_len", then
  // "start + len > dim_len" (an overflowing sum counts as larger). start 0
  // with the whole length: this tensor itself.
  [[nodiscard]] Result<Tensor> narrow(Dim dim, std::size_t start, std::size_t len) const;
  // dim ("chunk") cut into `chunks` consecutive narrow views, the longer ones
  // first (10 in 3: 4, 3, 3). A dimension shorter than `chunks` gives one view
  // per position (none for size 0); one chunk of a non-empty dimension is this
  // tensor itself. chunks == 0 is refused with a Message.
  [[nodiscard]] Result<std::vector<Tensor>> chunk(std::size_t chunks, Dim dim) const;
  // Sliding windows of `size` elements every `step` along dim ("unfold"): dim
  // becomes the window count and a new last dimension walks one window; a view
  // recording "reshape". size above the dimension's size: Message "unsqueeze:
  // maximum size for tensor at dimension {} is {} but size is {}"; step == 0 is
  // refused with a Message. The count is (n - size) / step + 1 as computed in
  // single precision, never more than the exact integer count.
  [[nodiscard]] Result<Tensor> unfold(std::size_t dim, std::size_t size, std::size_t step) const;
  // A view at the larger shape: new leading dimensions and size-1 dimensions
  // stretched to another size get stride 0; records "broadcast". Always a new
  // view, even at the same shape. CannotBroadcast otherwise.
  [[nodiscard]] Result<Tensor> broadcast_as(const Shape& shape) const;
  // broadcast_as of `left` followed by this tensor's sizes.
  [[nodiscard]] Result<Tensor> broadcast_left(const Shape& left) const;

  // The two dimensions ("transpose") swapped, sizes and strides; records
  // "transpose". The same dimension twice: this tensor itself.
  [[nodiscard]] Result<Tensor> transpose(Dim dim0, Dim dim1) const;
  // transpose of the last two dimensions; UnexpectedRank (expected 2) below
  // rank 2.
  [[nodiscard]] Result<Tensor> t() const;
  // New dimension j is old dimension dims[j] ("permute"); records "permute".
  // A braced list resolves every entry first, then refuses repeats; a vector
  // or array checks position by position (repeat, then range).
  // DuplicateDimension with the whole list; Message "dimension mismatch in
  // permute, tensor {}, dims: {}" unless the list is a permutation.
  [[nodiscard]] Result<Tensor> permute(const Dims& dims) const;
  // Removes dim ("squeeze") when its size is 1, a view recording "reshape";
  // otherwise this tensor itself.
  [[nodiscard]] Result<Tensor> squeeze(Dim dim) const;
  // A new size-1 dimension at dim, which may be one past the last
  // ("unsqueeze"; D::Last appends); a view recording "reshape".
  [[nodiscard]] Result<Tensor> unsqueeze(Dim dim) const;
  // No entry: this tensor itself; one: squeeze. More: reshape to the sizes
  // whose positions are not listed (entries that are no position are ignored),
  // so removing a size other than 1 fails in reshape.
  [[nodiscard]] Result<Tensor> squeeze_dims(const std::vector<std::size_t>& dims) const;

  // The elements in row-major order under a new shape with the same element
  // count (else BinaryShapeMismatch op "reshape"), recording "reshape"; never
  // this tensor itself. A view (same start offset) when this tensor is
  // contiguous, otherwise a contiguous copy in new storage. Hole errors of the
  // argument pass through unchanged.
  [[nodiscard]] Result<Tensor> reshape(const ShapeWithOneHole& shape) const;
  // Any other argument type that turns into a shape given the element count
  // (model code brings its own hole forms this way).
  template <class S>
    requires(!std::is_same_v<std::remove_cvref_t<S>, ShapeWithOneHole>) &&
            requires(const S& s, std::size_t n) {
              { s.into_shape(n) } -> std::same_as<Result<Shape>>;
            }
  [[nodiscard]] Result<Tensor> reshape(const S& shape) const {
    Shape target = TRY(shape.into_shape(elem_count()));
    return reshape(ShapeWithOneHole(std::move(target)));
  }
  // Dimensions start .. end (both included; absent: 0 / the last) merged into
  // one by reshape ("flatten" resolves them). start >= end: this tensor
  // itself. Rank 0: shape [1], the bounds unread.
  [[nodiscard]] Result<Tensor> flatten_(std::optional<Dim> start_dim = std::nullopt,
                                        std::optional<Dim> end_dim = std::nullopt) const;
  // Every element in one dimension: rank 1 is this tensor itself, rank 0
  // gives [1], else reshape.
  [[nodiscard]] Result<Tensor> flatten_all() const;

  // This tensor itself when contiguous, else force_contiguous.
  [[nodiscard]] Result<Tensor> contiguous() const;
  // Always a row-major copy in new storage (offset 0), recording "copy".
  // Storage-only element types cannot be allocated: UnsupportedDTypeForOp
  // op "alloc_uninit".
  [[nodiscard]] Result<Tensor> force_contiguous() const;
  // A duplicate of the whole storage buffer under this tensor's layout
  // unchanged (offset and strides kept), recording "copy".
  [[nodiscard]] Result<Tensor> copy() const;

  // --- element-type conversion and unary operations (tensor_unary.cpp) ---
  // Each returns a new contiguous tensor of this tensor's shape, element type
  // and device whose elements are the operation applied to this tensor's
  // elements in row-major order (strided views are read in place). The
  // storage's shared lock is held for the kernel call only. A tensor without
  // elements returns itself, running nothing. The result records the
  // operation (its name: "exp", ..., "affine", "elu", "powf") when this tensor
  // tracks gradients, and is never a variable. Kernel errors pass through
  // unchanged: a storage-only element type gives UnsupportedDTypeForOp op
  // "unary" (unary operations), "map1" (affine), "elu" or "powf"; the
  // transcendental operations refuse the integer types the same way.
  [[nodiscard]] Result<Tensor> exp() const;
  [[nodiscard]] Result<Tensor> log() const;
  [[nodiscard]] Result<Tensor> sin() const;
  [[nodiscard]] Result<Tensor> cos() const;
  [[nodiscard]] Result<Tensor> abs() const;
  [[nodiscard]] Result<Tensor> neg() const;
  [[nodiscard]] Result<Tensor> recip() const;
  [[nodiscard]] Result<Tensor> sqr() const;
  [[nodiscard]] Result<Tensor> sqrt() const;
  // GELU, tanh approximation / error-function form.
  [[nodiscard]] Result<Tensor> gelu() const;
  [[nodiscard]] Result<Tensor> gelu_erf() const;
  [[nodiscard]] Result<Tensor> erf() const;
  [[nodiscard]] Result<Tensor> relu() const;
  [[nodiscard]] Result<Tensor> silu() const;
  [[nodiscard]] Result<Tensor> tanh() const;
  [[nodiscard]] Result<Tensor> floor() const;
  [[nodiscard]] Result<Tensor> ceil() const;
  [[nodiscard]] Result<Tensor> round() const;
  [[nodiscard]] Result<Tensor> sign() const;
  // x * mul + add in the element type: the parameters are first converted to
  // it (an integer type truncates and saturates them, NaN gives 0), then the
  // product and the sum are rounded (integers: wrap) one after the other.
  [[nodiscard]] Result<Tensor> affine(double mul, double add) const;
  // x where the sign bit of x is clear, else (exp(x) - 1) * alpha. Float
  // element types only (BF16, F16, F32, F64, F8E4M3).
  [[nodiscard]] Result<Tensor> elu(double alpha) const;
  // x raised to e (e first rounded to the element type). Float types only.
  [[nodiscard]] Result<Tensor> powf(double e) const;
  // This tensor itself when it already has `dtype`; otherwise a new
  // contiguous tensor of that type holding every element converted by the
  // pair's rule (recorded as "to_dtype" when tracking), also when empty. A
  // storage-only source or target: UnsupportedDTypeForOp op "to_dtype".
  [[nodiscard]] Result<Tensor> to_dtype(DType dtype) const;
  // This tensor itself when it is on `device` already (the only success: no
  // storage moves between device kinds here); otherwise NoCudaSupport /
  // NoMetalSupport for the placeholder kind involved.
  [[nodiscard]] Result<Tensor> to_device(Device device) const;

  // ---- Binary arithmetic (tensor_binary.cpp) ----
  // Strict forms: both shapes equal ("shape mismatch in add, ..." otherwise),
  // the same element type ("dtype mismatch in add, ...", raised by the
  // storage only when the shape has elements). A shape with a zero size
  // returns this tensor itself. The result is new contiguous storage, with a
  // record over both operands when either tracks gradients. Integer division
  // by zero and the signed minimum divided by -1 fail with "attempt to divide
  // by zero" / "attempt to divide with overflow".
  [[nodiscard]] Result<Tensor> add(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> sub(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> mul(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> div(const Tensor& rhs) const;
  // Both operands brought to their common broadcast shape with zero-stride
  // views (an operand already of that shape is used as it is), then the
  // strict form. Incompatible shapes: "shape mismatch in broadcast_add, ...".
  [[nodiscard]] Result<Tensor> broadcast_add(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> broadcast_sub(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> broadcast_mul(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> broadcast_div(const Tensor& rhs) const;
  // exp(rhs * log(this)), same shapes.
  [[nodiscard]] Result<Tensor> pow(const Tensor& rhs) const;
  // ---- end of binary arithmetic ----

  // ---- Maximum, minimum, clamp, comparisons, select (tensor_cmp.cpp) ----
  // A scalar operand is first made a rank-0 tensor of its own type, converted
  // to this tensor's element type (floats truncate and saturate on integer
  // types) and device, and broadcast to this tensor's shape; its errors come
  // first. This tensor is always the left operand. Results are new contiguous
  // tensors, never variables; storage locks are taken in operand order for
  // the kernel call only.
  //
  // Elementwise larger / smaller of this tensor and rhs, which must have this
  // shape (BinaryShapeMismatch "maximum" / "minimum"); then the element types
  // must match (BinaryDTypeMismatch). The left element wins ties (+0 against
  // -0 too) and any comparison with a NaN, bit for bit. A tensor without
  // elements returns itself. Records "maximum" / "minimum" on both operands
  // when either tracks gradients.
  [[nodiscard]] Result<Tensor> maximum(const TensorOrScalar& rhs) const;
  [[nodiscard]] Result<Tensor> minimum(const TensorOrScalar& rhs) const;
  // Both operands broadcast to their common shape (only a side whose shape
  // differs gets a view), then maximum / minimum. Incompatible shapes:
  // BinaryShapeMismatch "broadcast_maximum" / "broadcast_minimum".
  [[nodiscard]] Result<Tensor> broadcast_maximum(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> broadcast_minimum(const Tensor& rhs) const;
  // maximum(min), then minimum(max) of that: bounds are never compared with
  // each other (min above max gives max everywhere).
  [[nodiscard]] Result<Tensor> clamp(const TensorOrScalar& min, const TensorOrScalar& max) const;
  // A U8 mask of this shape, 1 where "this OP rhs" holds. Shapes must be equal
  // (BinaryShapeMismatch "cmp"), then element types (BinaryDTypeMismatch
  // "cmp"). No empty shortcut. Records "cmp_<op>" on this tensor alone when it
  // tracks gradients.
  [[nodiscard]] Result<Tensor> cmp(const TensorOrScalar& rhs, CompareOp op) const;
  [[nodiscard]] Result<Tensor> eq(const TensorOrScalar& rhs) const {
    return cmp(rhs, CompareOp::Eq);
  }
  [[nodiscard]] Result<Tensor> ne(const TensorOrScalar& rhs) const {
    return cmp(rhs, CompareOp::Ne);
  }
  [[nodiscard]] Result<Tensor> le(const TensorOrScalar& rhs) const {
    return cmp(rhs, CompareOp::Le);
  }
  [[nodiscard]] Result<Tensor> ge(const TensorOrScalar& rhs) const {
    return cmp(rhs, CompareOp::Ge);
  }
  [[nodiscard]] Result<Tensor> lt(const TensorOrScalar& rhs) const {
    return cmp(rhs, CompareOp::Lt);
  }
  [[nodiscard]] Result<Tensor> gt(const TensorOrScalar& rhs) const {
    return cmp(rhs, CompareOp::Gt);
  }
  // cmp after broadcasting both sides to their common shape
  // (BinaryShapeMismatch "broadcast_eq" / "broadcast_ge" / "broadcast_lt").
  [[nodiscard]] Result<Tensor> broadcast_eq(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> broadcast_ge(const Tensor& rhs) const;
  [[nodiscard]] Result<Tensor> broadcast_lt(const Tensor& rhs) const;
  // Select by mask, this tensor being the mask: on_true's element where the
  // mask's is nonzero, else on_false's. All three shapes must be equal, never
  // broadcast (BinaryShapeMismatch "where_cond", on_true checked first); then
  // the value types must match (BinaryDTypeMismatch "where"); then the mask
  // must be U8, U32, I16, I32 or I64 (UnsupportedDTypeForOp "where-cond").
  // The result has the mask's shape and the values' type; records
  // "where_cond" on all three when any tracks gradients.
  [[nodiscard]] Result<Tensor> where_cond(const Tensor& on_true, const Tensor& on_false) const;

  // ---- Arg-sort (sort.cpp) ----
  // For every row along the last dimension, the positions (U32, this shape)
  // that order the row ascending (asc) or descending; equal values (-0 and +0
  // too) keep increasing position order in both directions, and NaN values
  // come last in both directions. Rows run in parallel on the work-stealing
  // pool. The tensor must be contiguous (ContiguousOnly "arg_sort_last_dim")
  // and of rank >= 1 (Message "empty last-dim in arg-sort"); storage-only
  // types: UnsupportedDTypeForOp op "argsort". Never records.
  [[nodiscard]] Result<Tensor> arg_sort_last_dim(bool asc) const;
  // (sorted values, positions): the positions of arg_sort_last_dim, and this
  // tensor gathered along its last dimension with them (recording the
  // gather). ContiguousOnly "sort_last_dim" first.
  [[nodiscard]] Result<std::pair<Tensor, Tensor>> sort_last_dim(bool asc) const;

  // ==== BEGIN reductions, matrix products, custom-operation hooks ====
  // (tensor_reduce.cpp, tensor_matmul.cpp, tensor_custom_op.cpp)

  // True when both tensors view one storage cell (one lock).
  bool shares_storage_with(const Tensor& other) const {
    return inner_->storage == other.inner_->storage;
  }

  // Reductions. Dimensions are resolved against this tensor's shape under the
  // operation's name ("sum", "min", "max", "argmin", "argmax", "mean",
  // "mean-keepdim", "cumsum") before any storage work; a list is checked
  // position by position (repeat, then range) and keeps the caller's order.
  // The storage's shared lock is held for the kernel call only. Results are
  // new tensors (never variables) of the kept-dims shape (reduced sizes 1),
  // then the reduced dimensions are dropped as views unless keepdim is set.
  // Sum, min and max record their kind's name when this tensor tracks
  // gradients; argmin/argmax never record. Storage errors pass through:
  // min/max/argmin/argmax of a tensor without elements give EmptyTensor
  // "reduce"; a sum over a size-0 dimension gives zeros.
  [[nodiscard]] Result<Tensor> sum_impl(const Dims& dims, bool keepdim) const;
  [[nodiscard]] Result<Tensor> sum(const Dims& dims) const { return sum_impl(dims, false); }
  [[nodiscard]] Result<Tensor> sum_keepdim(const Dims& dims) const { return sum_impl(dims, true); }
  // One dimension, any kind. Argmin/argmax give U32 positions, the lowest
  // position winning among equal extremes.
  [[nodiscard]] Result<Tensor> reduce_impl(Dim dim, bool keepdim, ReductionKind kind) const;
  [[nodiscard]] Result<Tensor> max(Dim dim) const { return reduce_impl(dim, false, ReductionKind::Max); }
  [[nodiscard]] Result<Tensor> max_keepdim(Dim dim) const { return reduce_impl(dim, true, ReductionKind::Max); }
  [[nodiscard]] Result<Tensor> min(Dim dim) const { return reduce_impl(dim, false, ReductionKind::Min); }
  [[nodiscard]] Result<Tensor> min_keepdim(Dim dim) const { return reduce_impl(dim, true, ReductionKind::Min); }
  [[nodiscard]] Result<Tensor> argmax(Dim dim) const { return reduce_impl(dim, false, ReductionKind::ArgMax); }
  [[nodiscard]] Result<Tensor> argmax_keepdim(Dim dim) const { return reduce_impl(dim, true, ReductionKind::ArgMax); }
  [[nodiscard]] Result<Tensor> argmin(Dim dim) const { return reduce_impl(dim, false, ReductionKind::ArgMin); }
  [[nodiscard]] Result<Tensor> argmin_keepdim(Dim dim) const { return reduce_impl(dim, true, ReductionKind::ArgMin); }
  // Sum over dim times 1 / (its size), in the element type (an affine pass
  // over the sum).
  [[nodiscard]] Result<Tensor> mean(Dim dim) const;
  [[nodiscard]] Result<Tensor> mean_keepdim(Dim dim) const;
  // Rank-0 results over every element. min_all of a rank-0 tensor is this
  // tensor itself; sum_all of one is a new rank-0 copy.
  [[nodiscard]] Result<Tensor> sum_all() const;
  [[nodiscard]] Result<Tensor> mean_all() const;
  [[nodiscard]] Result<Tensor> min_all() const;
  // Inclusive running sum along dim, same shape and element type, computed as
  // a product with an n x n upper-triangular matrix of ones (so the element
  // types and errors are matmul's). For rank 2 and more the result is a
  // transposed view of the product unless dim is the last one.
  [[nodiscard]] Result<Tensor> cumsum(Dim dim) const;

  // Batched matrix product of equal-rank operands (rank >= 2) whose leading
  // dimensions hold the same number of matrices (only the products are
  // compared); the result takes this tensor's leading sizes followed by
  // (m, n). BinaryShapeMismatch "matmul" on rank, depth or batch mismatch.
  // Depth 0 or an empty result: a zero-filled tensor without record and
  // without further checks. Operands are read through their layouts (no
  // copy); the storage product's dtype and striding errors pass through.
  // Records "matmul" when an operand tracks gradients.
  [[nodiscard]] Result<Tensor> matmul(const Tensor& rhs) const;
  // matmul after broadcasting the leading dimensions of both operands to a
  // common shape; an operand that must grow is broadcast and copied to
  // contiguous storage, one already at its target is passed as it is. Shape
  // errors: Message "only 2d matrixes are supported {} {}", Message "different
  // inner dimensions in broadcast matmul {} {}", then BinaryShapeMismatch
  // "broadcast_matmul" on the leading sizes.
  [[nodiscard]] Result<Tensor> broadcast_matmul(const Tensor& rhs) const;

  // Custom operations (op.h). The operands' shared locks are taken in operand
  // order for the call into the operation (one lock when operands share a
  // storage) and released in reverse order; the operation's cpu_fwd sees the
  // operands exactly as laid out (empty ones too) and its storage and shape
  // become a new tensor (contiguous, fresh id, never a variable). Errors of
  // the operation pass through unchanged; operands are never modified.
  // Recording forms: record "custom_op1" / "custom_op3" over the operands when
  // one of them tracks gradients. The handle is released before returning.
  [[nodiscard]] Result<Tensor> apply_op1_arc(std::shared_ptr<const CustomOp1> c) const;
  [[nodiscard]] Result<Tensor> apply_op3_arc(const Tensor& t2, const Tensor& t3,
                                             std::shared_ptr<const CustomOp3> c) const;
  // The operation by value, boxed into a new shared handle.
  template <class Op>
    requires std::is_base_of_v<CustomOp3, std::remove_cvref_t<Op>>
  [[nodiscard]] Result<Tensor> apply_op3(const Tensor& t2, const Tensor& t3, Op&& c) const {
    return apply_op3_arc(t2, t3,
                         std::make_shared<const std::remove_cvref_t<Op>>(std::forward<Op>(c)));
  }
  // No-backward forms: the operation by reference, never a record.
  [[nodiscard]] Result<Tensor> apply_op1_no_bwd(const CustomOp1& c) const;
  [[nodiscard]] Result<Tensor> apply_op2_no_bwd(const Tensor& t2, const CustomOp2& c) const;
  [[nodiscard]] Result<Tensor> apply_op3_no_bwd(const Tensor& t2, const Tensor& t3,
                                                const CustomOp3& c) const;
  // ==== END reductions, matrix products, custom-operation hooks ====

  // ---- Concatenation, slice writes, indexing, padding, image resampling ----
  // (tensor_cat.cpp, tensor_index.cpp, tensor_pad.cpp)
  // Results are new contiguous tensors over new storage (never variables)
  // unless said otherwise; inputs are only read, under their shared locks, one
  // storage call at a time. Shape faults are reported before element-type and
  // device faults. A record naming the operation is built only when an input
  // tracks gradients.

  // The inputs joined along an existing dimension ("cat"): the first input's
  // shape with that size summed. One input: that tensor itself, nothing
  // checked. Errors in order: NeedsAtLeastOneTensor "cat"; the dimension
  // (DimensionOutOfRange for the first input, then for each input); per
  // input UnexpectedRank, then CatShapeMismatch for the first differing size;
  // then BinaryDTypeMismatch / BinaryDeviceMismatch "cat". Inputs that are
  // contiguous or packed from the dimension inwards are copied by rows; any
  // other input makes every input go through an element-order copy along
  // dimension 0, for another dimension through transposed views, in which
  // case the result is a transposed (non-contiguous) view of new storage.
  [[nodiscard]] static Result<Tensor> cat(std::span<const Tensor> inputs, Dim dim);
  [[nodiscard]] static Result<Tensor> cat(std::initializer_list<Tensor> inputs, Dim dim);
  [[nodiscard]] static Result<Tensor> cat(
      std::span<const std::reference_wrapper<const Tensor>> inputs, Dim dim);
  // The inputs joined along a new dimension inserted at dim, which may be one
  // past the last ("stack"): cat of their unsqueezed views, so shape faults
  // read as cat's. NeedsAtLeastOneTensor "stack" for an empty list.
  [[nodiscard]] static Result<Tensor> stack(std::span<const Tensor> inputs, Dim dim);
  [[nodiscard]] static Result<Tensor> stack(std::initializer_list<Tensor> inputs, Dim dim);
  [[nodiscard]] static Result<Tensor> stack(
      std::span<const std::reference_wrapper<const Tensor>> inputs, Dim dim);

  // Writes src into this tensor's storage in place, along dim from position
  // offset ("slice-set"). Both must be contiguous (ContiguousOnly), must not
  // share one storage (Message "cannot use slice_set when self and src share
  // their storage"), must agree in element type, device and rank, and in every
  // size but dim's ("shape mismatch on dim {}, {} <> {}"), where src plus
  // offset must fit ("shape mismatch on target dim, dst: {}, src: {} + {}").
  // Every tensor sharing this storage sees the values at once. No record.
  // The caller must not hold a lock on this storage while calling.
  [[nodiscard]] Result<void> slice_set(const Tensor& src, std::size_t dim,
                                       std::size_t offset) const;
  // A new tensor equal to this one except inside the box of half-open ranges
  // [start, end), one per dimension, where it holds src (whose shape is the
  // ranges' lengths). Built from zero padding and where_cond.
  [[nodiscard]] Result<Tensor> slice_assign(
      const std::vector<std::pair<std::size_t, std::size_t>>& ranges, const Tensor& src) const;
  // A copy of this tensor with rows start .. start + src rows of dimension 0
  // replaced by src ("slice-scatter"; records "slice-scatter0").
  [[nodiscard]] Result<Tensor> slice_scatter0(const Tensor& src, std::size_t start) const;

  // Index tensors hold positions of U8, U32 or I64 (index_add also I16 and
  // I32); the largest value of the index type names no position (a zero is
  // selected, nothing is written). An index at or past the size fails with
  // InvalidIndex naming the operation; a negative one is never in range.
  //
  // Slices ids[k] of dim in ids order ("index-select"); ids of rank 1, else
  // BinaryShapeMismatch. This tensor must be contiguous.
  [[nodiscard]] Result<Tensor> index_select(const Tensor& ids, Dim dim) const;
  // Element p of ids' shape: this tensor at p with its coordinate along dim
  // replaced by ids[p] ("gather"). ids has this rank and no larger size
  // outside dim, else BinaryShapeMismatch.
  [[nodiscard]] Result<Tensor> gather(const Tensor& ids, Dim dim) const;
  // A contiguous copy of this tensor in which source element p is written to
  // (added to) the element at p with its coordinate along dim replaced by
  // ids[p] ("scatter" / "scatter-add"; shape checks of scatter_checks).
  [[nodiscard]] Result<Tensor> scatter(const Tensor& ids, const Tensor& source, Dim dim) const;
  [[nodiscard]] Result<Tensor> scatter_add(const Tensor& ids, const Tensor& source, Dim dim) const;
  // The shape agreement of scatter and scatter_add, dim resolved:
  // BinaryShapeMismatch "scatter (self, src)", then "scatter (indexes, src)".
  [[nodiscard]] Result<void> scatter_checks(const Tensor& ids, const Tensor& source,
                                            std::size_t dim) const;
  // A copy of this tensor with source slice k of dim added into slice ids[k]
  // ("index-add"); ids of rank 1 with one entry per source slice.
  [[nodiscard]] Result<Tensor> index_add(const Tensor& ids, const Tensor& source, Dim dim) const;

  // The walk behind i() (indexer.h): one indexer per leading dimension. An
  // empty list gives this tensor itself.
  [[nodiscard]] Result<Tensor> index(std::span<const TensorIndexer> indexers) const;
  // Positions, ranges (Range, RangeTo, RangeFrom, RangeFull) or index tensors,
  // one per leading dimension; defined in indexer.h.
  template <class... A>
  [[nodiscard]] Result<Tensor> i(const A&... indexers) const;

  // left zeros before and right zeros after along dim ("pad_with_zeros"),
  // by concatenation. Both 0: this tensor itself, dim unchecked.
  [[nodiscard]] Result<Tensor> pad_with_zeros(Dim dim, std::size_t left, std::size_t right) const;
  // This tensor tiled counts[i] times along dimension i (leading 1s added when
  // there are more counts than dimensions); a count of 0 or 1 leaves its
  // dimension as it is. Nothing to do: this tensor itself.
  [[nodiscard]] Result<Tensor> repeat(const Shape& counts) const;
  // The mean of each kernel window of a (b, c, h, w) tensor, windows starting
  // every stride; windows not fitting at the edges are dropped. UnexpectedRank
  // (expected 4); Message "kernel-size {} is larger than the input size {},{}";
  // Message "avg_pool2d: stride must be at least 1, got {}". Records
  // "avg-pool2d".
  [[nodiscard]] Result<Tensor> avg_pool2d_with_stride(
      std::pair<std::size_t, std::size_t> kernel_size,
      std::pair<std::size_t, std::size_t> stride) const;
  [[nodiscard]] Result<Tensor> avg_pool2d_with_stride(std::size_t kernel_size,
                                                      std::size_t stride) const;
  // A (b, c, h, w) tensor resized to (b, c, target_h, target_w) by nearest
  // neighbour; UnexpectedRank (expected 4). Records "upsample-nearest2d".
  [[nodiscard]] Result<Tensor> interpolate2d(std::size_t target_h, std::size_t target_w) const;
  [[nodiscard]] Result<Tensor> upsample_nearest2d(std::size_t target_h,
                                                  std::size_t target_w) const;
  // Coordinate grids of 1-D tensors, one per input in input order: ij
  // indexing gives every grid the sizes (len 0, ..., len n-1), xy indexing
  // those sizes reversed. NeedsAtLeastTwoTensors "meshgrid"; UnexpectedRank
  // (expected 1) for an input that is not 1-D.
  [[nodiscard]] static Result<std::vector<Tensor>> meshgrid(std::span<const Tensor> inputs,
                                                            bool xy_indexing);
  // The n x n mask of `dtype` on `device` with 1 where column >= row, else 0.
  [[nodiscard]] static Result<Tensor> triu2(std::size_t n, DType dtype, Device device);

  // ---- Creation (tensor_create.cpp) ----
  // Every constructor makes new contiguous storage of its own and records no
  // operation. The *_impl forms take the variable flag; the others pass false.
  // On a GPU placeholder device each fails with NoCudaSupport/NoMetalSupport.
  [[nodiscard]] static Result<Tensor> zeros_impl(const Shape& shape, DType dtype, Device device,
                                                 bool is_variable);
  [[nodiscard]] static Result<Tensor> zeros(const Shape& shape, DType dtype, Device device);
  // Every element Scalar::one(dtype), written once into unwritten storage.
  [[nodiscard]] static Result<Tensor> ones_impl(const Shape& shape, DType dtype, Device device,
                                                bool is_variable);
  [[nodiscard]] static Result<Tensor> ones(const Shape& shape, DType dtype, Device device);
  // Every element `value`, in the value's element type.
  [[nodiscard]] static Result<Tensor> full(const Scalar& value, const Shape& shape, Device device);
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> full(T value, const Shape& shape, Device device) {
    return full(Scalar(value), shape, device);
  }
  // Contents undefined: callers write every element before reading one.
  [[nodiscard]] static Result<Tensor> empty_impl(const Shape& shape, DType dtype, Device device,
                                                 bool is_variable);
  // A copy of host data (see NdArray in device_ops.h); its shape errors
  // ("empty array", "two elements have different len {} {}") pass through.
  template <NdArrayType A>
  [[nodiscard]] static Result<Tensor> new_(const A& array, Device device);
  // Takes over `data` (no copy on the CPU). BufferShapeMismatch when its
  // length differs from the shape's element count.
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> from_vec_impl(Vec<T> data, const Shape& shape,
                                                    Device device, bool is_variable);
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> from_vec(Vec<T> data, const Shape& shape, Device device) {
    return from_vec_impl(std::move(data), shape, device, false);
  }
  // Copies the values once into new storage; BufferShapeMismatch as above.
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> from_slice(std::span<const T> data, const Shape& shape,
                                                 Device device);
  // start, start + step, ... while below end (above end for a negative step),
  // each addition in T: rank 1 of the number of values. Message "step cannot
  // be zero". The sequence always ends: an integer sum that would leave T's
  // range ends it, and a float step too small to change the running value is
  // refused with a Message. T: uint8_t, uint32_t, int16_t, int32_t, int64_t,
  // float, double.
  template <class T>
  [[nodiscard]] static Result<Tensor> arange_step(T start, T end, T step, Device device);
  template <class T>
  [[nodiscard]] static Result<Tensor> arange(T start, T end, Device device) {
    return arange_step(start, end, T(1), device);
  }
  // Uniform in [lo, up) / normal of mean and std, in T's element type
  // (T: float, double, bf16, f16, f8e4m3). The device's range errors pass
  // through.
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> rand_impl(T lo, T up, const Shape& shape, Device device,
                                                bool is_variable);
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> rand(T lo, T up, const Shape& shape, Device device) {
    return rand_impl(lo, up, shape, device, false);
  }
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> randn_impl(T mean, T std, const Shape& shape,
                                                 Device device, bool is_variable);
  template <WithDTypeType T>
  [[nodiscard]] static Result<Tensor> randn(T mean, T std, const Shape& shape, Device device) {
    return randn_impl(mean, std, shape, device, false);
  }
  [[nodiscard]] static Result<Tensor> rand_f64_impl(double lo, double up, const Shape& shape,
                                                    DType dtype, Device device, bool is_variable);
  [[nodiscard]] static Result<Tensor> randn_f64_impl(double mean, double std, const Shape& shape,
                                                     DType dtype, Device device,
                                                     bool is_variable);
  // New contiguous tensors of this tensor's sizes, element type and device;
  // this tensor's storage is neither read nor locked.
  [[nodiscard]] Result<Tensor> zeros_like() const;
  [[nodiscard]] Result<Tensor> ones_like() const;
  [[nodiscard]] Result<Tensor> rand_like(double lo, double up) const;
  // Elements of `dtype` from raw little-endian bytes under the lengths `dims`.
  // U8 and F8E4M3 take one byte per value; the wider types read
  // bytes.size() / element size values (a trailing partial element is
  // ignored), then the count must match (BufferShapeMismatch). Storage-only
  // types keep the bytes unchanged on the CPU and fail with Message "CUDA
  // support not compiled" / "Metal support not compiled" on the placeholders.
  [[nodiscard]] static Result<Tensor> from_raw_buffer(std::span<const uint8_t> bytes, DType dtype,
                                                      std::span<const std::size_t> dims,
                                                      Device device);

  // ---- Read-back (tensor_read.cpp) ----
  // Copies out of the tensor through its layout, under the storage's shared
  // lock. The tensor must have rank 0 / 1 / 2 (UnexpectedRank, checked
  // first), live on the CPU (NoCudaSupport / NoMetalSupport) and hold
  // exactly T's element type (UnexpectedDType). T: one of the ten element
  // representations.
  template <WithDTypeType T>
  [[nodiscard]] Result<T> to_scalar() const;
  template <WithDTypeType T>
  [[nodiscard]] Result<std::vector<T>> to_vec1() const;
  template <WithDTypeType T>
  [[nodiscard]] Result<std::vector<std::vector<T>>> to_vec2() const;

 private:
  std::shared_ptr<const Tensor_> inner_;
};

// Wraps freshly made storage: a new id, the contiguous row-major layout of
// `shape` from offset 0, the storage's element type and device, `op` as given.
// Never fails; the caller guarantees the storage holds at least the shape's
// element count.
Tensor from_storage(Storage storage, Shape shape, BackpropOp op, bool is_variable);

// The right operand of maximum, minimum, clamp and cmp: a tensor, or a scalar
// of type f64, f32, i32 or i64 (implicit from each). A scalar is turned into
// a tensor only when the operation runs (see Tensor::maximum).
class TensorOrScalar {
 public:
  TensorOrScalar(const Tensor& t) : v_(t) {}
  TensorOrScalar(double v) : v_(v) {}
  TensorOrScalar(float v) : v_(v) {}
  TensorOrScalar(int32_t v) : v_(v) {}
  TensorOrScalar(int64_t v) : v_(v) {}

  // The tensor operand itself; for a scalar: Tensor::new_ of its own type on
  // the CPU, to_dtype(receiver's type), to_device(receiver's device),
  // broadcast_as(receiver's shape), each error passed through unchanged.
  [[nodiscard]] Result<Tensor> operand_for(const Tensor& receiver) const;

 private:
  std::variant<Tensor, double, float, int32_t, int64_t> v_;
};

// ---- Arithmetic operators (tensor_binary.cpp) ----
// Tensor with tensor calls the strict form (operators never broadcast); a
// Result operand holding an error is returned unchanged before anything is
// computed. A double scalar becomes one affine pass: t + c = affine(1, c),
// t - c = affine(1, -c), c - t = affine(-1, c), t * c = c * t = affine(c, 0),
// t / c = affine(1 / c, 0), c / t = affine(c, 0) of recip(t).
[[nodiscard]] Result<Tensor> operator+(const Tensor& lhs, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator-(const Tensor& lhs, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator*(const Tensor& lhs, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator/(const Tensor& lhs, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator+(const Tensor& lhs, const Result<Tensor>& rhs);
[[nodiscard]] Result<Tensor> operator-(const Tensor& lhs, const Result<Tensor>& rhs);
[[nodiscard]] Result<Tensor> operator*(const Tensor& lhs, const Result<Tensor>& rhs);
[[nodiscard]] Result<Tensor> operator+(const Result<Tensor>& lhs, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator*(const Result<Tensor>& lhs, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator+(const Tensor& lhs, double c);
[[nodiscard]] Result<Tensor> operator+(double c, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator-(const Tensor& lhs, double c);
[[nodiscard]] Result<Tensor> operator-(double c, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator*(const Tensor& lhs, double c);
[[nodiscard]] Result<Tensor> operator*(double c, const Tensor& rhs);
[[nodiscard]] Result<Tensor> operator/(const Tensor& lhs, double c);
[[nodiscard]] Result<Tensor> operator/(double c, const Tensor& rhs);
// ---- end of arithmetic operators ----

// A tensor of T read from raw little-endian bytes under the lengths `dims`:
// bytes.size() / sizeof(T) values (a trailing partial element is ignored),
// then as Tensor::from_slice. T: uint32_t, int16_t, int32_t, int64_t, bf16,
// f16, float, double. The bytes need no particular alignment.
template <WithDTypeType T>
[[nodiscard]] Result<Tensor> convert_slice(std::span<const uint8_t> bytes,
                                           std::span<const std::size_t> dims, Device device);

template <NdArrayType A>
Result<Tensor> Tensor::new_(const A& array, Device device) {
  Shape shape = TRY(NdArray<A>::shape(array));
  Storage storage = TRY(tessra_core::storage(device, array));
  return from_storage(std::move(storage), std::move(shape), BackpropOp(), false);
}

}  // namespace tessra_core

template <>
struct std::hash<tessra_core::TensorId> {
  std::size_t operator()(tessra_core::TensorId id) const noexcept {
    return std::hash<std::size_t>()(id.value);
  }
};
