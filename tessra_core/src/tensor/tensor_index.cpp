// Index-based selection and writes of Tensor: index_select, gather, scatter,
// scatter_add, index_add, slice_scatter0, slice_assign, and the multi-index
// walk behind i(). Every operation returns a new tensor; inputs are read
// under their shared locks, one storage call at a time, and never written.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessra_core/device_ops.h"
#include "tessra_core/indexer.h"
#include "tensor/read_locks.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

namespace {


}  // namespace

Result<Tensor> Tensor::index_select(const Tensor& ids, Dim dim) const {
  const std::size_t d = TRY(dim.to_index(shape(), "index-select"));
  if (ids.rank() != 1) {
    return tl::unexpected(Error::binary_shape_mismatch(shape(), ids.shape(), "index-select"));
  }
  const std::size_t n = ids.dims()[0];
  Storage storage = TRY([&]() -> Result<Storage> {
    const ReadLocks locks{this, &ids};
    return locks[0].index_select(locks[1], layout(), ids.layout(), d);
  }());
  std::vector<std::size_t> out = dims();
  out[d] = n;
  BackpropOp op = BackpropOp::new2(*this, ids, "index-select");
  return from_storage(std::move(storage), Shape(std::move(out)), std::move(op), false);
}

Result<Tensor> Tensor::gather(const Tensor& ids, Dim dim) const {
  const std::size_t d = TRY(dim.to_index(shape(), "gather"));
  bool fits = ids.rank() == rank();
  for (std::size_t i = 0; fits && i < rank(); ++i) fits = i == d || ids.dims()[i] <= dims()[i];
  if (!fits) return tl::unexpected(Error::binary_shape_mismatch(shape(), ids.shape(), "gather"));
  Storage storage = TRY([&]() -> Result<Storage> {
    const ReadLocks locks{this, &ids};
    return locks[0].gather(layout(), locks[1], ids.layout(), d);
  }());
  BackpropOp op = BackpropOp::new2(*this, ids, "gather");
  return from_storage(std::move(storage), ids.shape(), std::move(op), false);
}

Result<void> Tensor::scatter_checks(const Tensor& ids, const Tensor& source,
                                    std::size_t dim) const {
  bool same = source.rank() == rank();
  for (std::size_t i = 0; same && i < rank(); ++i) same = i == dim || source.dims()[i] == dims()[i];
  if (!same) {
    return tl::unexpected(
        Error::binary_shape_mismatch(shape(), source.shape(), "scatter (self, src)"));
  }
  if (ids.shape() != source.shape()) {
    return tl::unexpected(
        Error::binary_shape_mismatch(ids.shape(), source.shape(), "scatter (indexes, src)"));
  }
  return {};
}

namespace {

enum class ScatterKind : uint8_t { Set, Add };

// A contiguous copy of `dst` with the source written or added at the indexed
// positions; the copy is private to this call until it is wrapped.
Result<Tensor> scatter_into_copy(const Tensor& dst, const Tensor& ids, const Tensor& source,
                                 Dim dim, ScatterKind kind) {
  const bool set = kind == ScatterKind::Set;
  const std::size_t d = TRY(dim.to_index(dst.shape(), set ? "scatter" : "scatter-add"));
  TRY(dst.scatter_checks(ids, source, d));
  Storage storage = TRY(alloc_uninit(dst.device(), dst.shape(), dst.dtype()));
  {
    auto [g, l] = dst.storage_and_layout();
    TRY(g->copy_strided_src(storage, 0, l));
  }
  const Layout layout = Layout::contiguous(dst.shape());
  {
    const ReadLocks locks{&ids, &source};
    if (set) {
      TRY(storage.scatter_set(layout, locks[0], ids.layout(), locks[1], source.layout(), d));
    } else {
      TRY(storage.scatter_add(layout, locks[0], ids.layout(), locks[1], source.layout(), d));
    }
  }
  BackpropOp op = BackpropOp::new3(dst, ids, source, set ? "scatter" : "scatter-add");
  return from_storage(std::move(storage), dst.shape(), std::move(op), false);
}

}  // namespace

Result<Tensor> Tensor::scatter(const Tensor& ids, const Tensor& source, Dim dim) const {
  return scatter_into_copy(*this, ids, source, dim, ScatterKind::Set);
}

Result<Tensor> Tensor::scatter_add(const Tensor& ids, const Tensor& source, Dim dim) const {
  return scatter_into_copy(*this, ids, source, dim, ScatterKind::Add);
}

Result<Tensor> Tensor::index_add(const Tensor& ids, const Tensor& source, Dim dim) const {
  const std::size_t d = TRY(dim.to_index(shape(), "index-add"));
  bool same = source.rank() == rank();
  for (std::size_t i = 0; same && i < rank(); ++i) same = i == d || source.dims()[i] == dims()[i];
  if (!same) {
    return tl::unexpected(
        Error::binary_shape_mismatch(shape(), source.shape(), "index-add (self, source)"));
  }
  const std::size_t n = TRY(ids.dims1());
  if (source.dims()[d] != n) {
    return tl::unexpected(
        Error::binary_shape_mismatch(ids.shape(), source.shape(), "index-add (ids, source))"));
  }
  Storage storage = TRY([&]() -> Result<Storage> {
    const ReadLocks locks{this, &ids, &source};
    return locks[0].index_add(layout(), locks[1], ids.layout(), locks[2], source.layout(), d);
  }());
  BackpropOp op = BackpropOp::new3(*this, ids, source, "index-add");
  return from_storage(std::move(storage), shape(), std::move(op), false);
}

Result<Tensor> Tensor::slice_scatter0(const Tensor& src, std::size_t start) const {
  if (dtype() != src.dtype()) {
    return tl::unexpected(Error::binary_dtype_mismatch(dtype(), src.dtype(), "slice-scatter"));
  }
  if (device() != src.device()) {
    return tl::unexpected(Error::binary_device_mismatch(location(device()),
                                                        location(src.device()), "slice-scatter"));
  }
  if (rank() != src.rank()) {
    return tl::unexpected(Error::unexpected_rank(rank(), src.rank(), src.shape()));
  }
  // Two rank-0 tensors have no rows to replace.
  if (rank() == 0) {
    return tl::unexpected(
        Error::msg(std::string("slice-scatter: rank-0 tensors have no dimension 0")));
  }
  bool fits = src.dims()[0] <= dims()[0] && start <= dims()[0] - src.dims()[0];
  for (std::size_t i = 1; fits && i < rank(); ++i) fits = src.dims()[i] == dims()[i];
  if (!fits) {
    return tl::unexpected(
        Error::binary_shape_mismatch(shape(), src.shape(), "slice-scatter (self, src)"));
  }
  std::size_t row = 1;
  for (std::size_t i = 1; i < src.rank(); ++i) row *= src.dims()[i];
  Storage storage = TRY(alloc_uninit(device(), shape(), dtype()));
  {
    auto [g, l] = storage_and_layout();
    TRY(g->copy_strided_src(storage, 0, l));
  }
  {
    auto [g, l] = src.storage_and_layout();
    TRY(g->copy_strided_src(storage, start * row, l));
  }
  BackpropOp op = BackpropOp::new2(*this, src, "slice-scatter0");
  return from_storage(std::move(storage), shape(), std::move(op), false);
}

Result<Tensor> Tensor::slice_assign(const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                    const Tensor& src) const {
  if (rank() != src.rank()) {
    return tl::unexpected(Error::msg("slice-assign requires input with the same rank " +
                                     std::to_string(rank()) + " <> " +
                                     std::to_string(src.rank())));
  }
  if (src.rank() != ranges.size()) {
    return tl::unexpected(
        Error::msg("slice-assign requires input with the same rank as there are ranges " +
                   std::to_string(src.rank()) + " <> " + std::to_string(ranges.size())));
  }
  Tensor mask = TRY([&]() -> Result<Tensor> {
    Storage s = TRY(alloc_uninit(src.device(), src.shape(), DType::U8));
    const Scalar one = TRY(Scalar::one(DType::U8));
    TRY(s.const_set(one, Layout::contiguous(src.shape())));
    return from_storage(std::move(s), src.shape(), BackpropOp(), false);
  }());
  Tensor padded = src;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    const std::size_t n = dims()[i];
    if (end <= start) {
      return tl::unexpected(Error::msg("slice-assign: empty range for dim " + std::to_string(i) +
                                       ", " + std::to_string(start) + " " + std::to_string(end)));
    }
    if (end > n) {
      return tl::unexpected(Error::msg("slice-assign: upper bound is out of range for dim " +
                                       std::to_string(i) + ", " + std::to_string(end) + " " +
                                       std::to_string(n)));
    }
    if (end - start != src.dims()[i]) {
      return tl::unexpected(Error::msg("slice-assign: the range for dim " + std::to_string(i) +
                                       " (" + std::to_string(start) + ".." + std::to_string(end) +
                                       ") does not match the size of src " +
                                       std::to_string(src.dims()[i])));
    }
    padded = TRY(padded.pad_with_zeros(i, start, n - end));
    mask = TRY(mask.pad_with_zeros(i, start, n - end));
  }
  return mask.where_cond(padded, *this);
}

// ---- Multi-index access ----

Result<Tensor> Tensor::index(std::span<const TensorIndexer> indexers) const {
  Tensor x = *this;
  std::size_t c = 0;
  for (std::size_t p = 0; p < indexers.size(); ++p) {
    const TensorIndexer& ix = indexers[p];
    if (const auto* pick = std::get_if<TensorIndexer::Pick>(&ix.v)) {
      Tensor narrowed = TRY(x.narrow(c, pick->n, 1));
      x = TRY(narrowed.squeeze(c));
    } else if (const auto* span = std::get_if<TensorIndexer::Span>(&ix.v)) {
      // n + 1 saturates: a bound at the largest position then fails in narrow.
      const auto next = [](std::size_t n) { return n == SIZE_MAX ? n : n + 1; };
      std::size_t start = 0;
      if (span->lower.kind == Bound::Kind::Included) start = span->lower.n;
      if (span->lower.kind == Bound::Kind::Excluded) start = next(span->lower.n);
      std::size_t stop = 0;
      if (span->upper.kind == Bound::Kind::Included) stop = next(span->upper.n);
      if (span->upper.kind == Bound::Kind::Excluded) stop = span->upper.n;
      if (span->upper.kind == Bound::Kind::Unbounded) {
        // Each indexer takes one dimension of the input tensor; past its rank
        // there is no size to run to.
        if (p >= rank()) {
          return tl::unexpected(
              Error::dimension_out_of_range(shape(), static_cast<int32_t>(p), "i"));
        }
        stop = dims()[p];
      }
      const std::size_t len = stop >= start ? stop - start : 0;
      x = TRY(x.narrow(c, start, len));
      ++c;
    } else if (const auto* ids = std::get_if<TensorIndexer::Ids>(&ix.v)) {
      if (ids->ids.rank() != 1) {
        return tl::unexpected(
            Error::msg(std::string("multi-dimensional tensor indexing is not supported")));
      }
      Tensor moved = TRY(ids->ids.to_device(x.device()));
      x = TRY(x.index_select(moved, c));
      ++c;
    } else {
      const auto& invalid = std::get<TensorIndexer::Invalid>(ix.v);
      return tl::unexpected(Error::msg("indexing error " + invalid.error.message()));
    }
  }
  return x;
}

}  // namespace tessra_core
