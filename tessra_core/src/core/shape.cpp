#include "tessra_core/shape.h"

#include <algorithm>

#include "tessra_core/error.h"

namespace tessra_core {
namespace {

std::string join_sizes(std::span<const std::size_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  out += ']';
  return out;
}

Error out_of_range(const Shape& shape, int32_t dim, std::string_view op) {
  return Error::dimension_out_of_range(shape, dim, std::string(op));
}

// The dim reported for a failing FromEnd(n): -n in 32-bit two's complement,
// computed without signed overflow.
int32_t negated_dim(std::size_t n) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(n));
}

template <std::size_t... I>
auto sizes_tuple(const std::vector<std::size_t>& dims, std::index_sequence<I...>) {
  return std::tuple{dims[I]...};
}

template <std::size_t N>
tl::expected<decltype(sizes_tuple(std::vector<std::size_t>{}, std::make_index_sequence<N>{})),
             Error>
fixed_dims(const Shape& shape) {
  if (shape.rank() != N) return tl::unexpected(Error::unexpected_rank(N, shape.rank(), shape));
  return sizes_tuple(shape.dims(), std::make_index_sequence<N>{});
}

}  // namespace

std::vector<std::size_t> Shape::stride_contiguous() const {
  std::vector<std::size_t> stride(dims_.size());
  std::size_t acc = 1;
  for (std::size_t i = dims_.size(); i-- > 0;) {
    stride[i] = acc;
    acc *= dims_[i];
  }
  return stride;
}

tl::expected<std::size_t, Error> Shape::dims1() const {
  if (rank() != 1) return tl::unexpected(Error::unexpected_rank(1, rank(), *this));
  return dims_[0];
}

tl::expected<std::tuple<std::size_t, std::size_t>, Error> Shape::dims2() const {
  return fixed_dims<2>(*this);
}

tl::expected<std::tuple<std::size_t, std::size_t, std::size_t>, Error> Shape::dims3() const {
  return fixed_dims<3>(*this);
}

tl::expected<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>, Error>
Shape::dims4() const {
  return fixed_dims<4>(*this);
}

tl::expected<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t>, Error>
Shape::dims5() const {
  return fixed_dims<5>(*this);
}

tl::expected<std::tuple<std::size_t, std::size_t, std::size_t>, Error> dims3(
    std::span<const std::size_t> dims) {
  return fixed_dims<3>(Shape(dims));
}

tl::expected<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>, Error> dims4(
    std::span<const std::size_t> dims) {
  return fixed_dims<4>(Shape(dims));
}

tl::expected<Shape, Error> Shape::broadcast_shape_binary_op(const Shape& rhs,
                                                            std::string_view op) const {
  const std::size_t lr = rank(), rr = rhs.rank();
  const std::size_t r = std::max(lr, rr);
  std::vector<std::size_t> out(r);
  for (std::size_t i = 0; i < r; ++i) {
    // Align at the last dimension; missing leading sizes read as 1.
    const std::size_t a = i + lr >= r ? dims_[i + lr - r] : 1;
    const std::size_t b = i + rr >= r ? rhs.dims_[i + rr - r] : 1;
    if (a == b || a == 1) {
      out[i] = b;
    } else if (b == 1) {
      out[i] = a;
    } else {
      return tl::unexpected(Error::binary_shape_mismatch(*this, rhs, std::string(op)));
    }
  }
  return Shape(std::move(out));
}

tl::expected<std::pair<Shape, Shape>, Error> Shape::broadcast_shape_matmul(const Shape& rhs) const {
  if (rank() < 2 || rhs.rank() < 2) {
    return tl::unexpected(
        Error::msg("only 2d matrixes are supported " + to_string(*this) + " " + to_string(rhs)));
  }
  const std::size_t k = dims_[rank() - 1];
  const std::size_t m = dims_[rank() - 2];
  const std::size_t k2 = rhs.dims_[rhs.rank() - 2];
  const std::size_t n = rhs.dims_[rhs.rank() - 1];
  if (k != k2) {
    return tl::unexpected(Error::msg("different inner dimensions in broadcast matmul " +
                                     to_string(*this) + " " + to_string(rhs)));
  }
  const Shape lhs_batch(std::vector<std::size_t>(dims_.begin(), dims_.end() - 2));
  const Shape rhs_batch(std::vector<std::size_t>(rhs.dims_.begin(), rhs.dims_.end() - 2));
  Shape batch = TRY(lhs_batch.broadcast_shape_binary_op(rhs_batch, "broadcast_matmul"));
  std::vector<std::size_t> l = batch.dims();
  std::vector<std::size_t> r = batch.dims();
  l.insert(l.end(), {m, k});
  r.insert(r.end(), {k, n});
  return std::pair{Shape(std::move(l)), Shape(std::move(r))};
}

std::string to_string(const Shape& s) { return join_sizes(s.dims()); }

// ---- dimension selectors ----

tl::expected<std::size_t, Error> D::to_index(const Shape& shape, std::string_view op) const {
  const std::size_t rank = shape.rank();
  switch (kind_) {
    case Kind::Last:
      if (rank >= 1) return rank - 1;
      return tl::unexpected(out_of_range(shape, -1, op));
    case Kind::SecondLast:
      if (rank >= 2) return rank - 2;
      return tl::unexpected(out_of_range(shape, -2, op));
    case Kind::FromEnd:
      if (n_ >= 1 && n_ <= rank) return rank - n_;
      return tl::unexpected(out_of_range(shape, negated_dim(n_), op));
  }
  return tl::unexpected(out_of_range(shape, negated_dim(n_), op));
}

tl::expected<std::size_t, Error> D::to_index_plus_one(const Shape& shape,
                                                      std::string_view op) const {
  const std::size_t rank = shape.rank();
  switch (kind_) {
    case Kind::Last:
      return rank;
    case Kind::SecondLast:
      if (rank >= 1) return rank - 1;
      return tl::unexpected(out_of_range(shape, -2, op));
    case Kind::FromEnd:
      if (n_ >= 1 && n_ <= rank + 1) return rank + 1 - n_;
      return tl::unexpected(out_of_range(shape, negated_dim(n_), op));
  }
  return tl::unexpected(out_of_range(shape, negated_dim(n_), op));
}

std::string to_string(const D& d) {
  switch (d.kind()) {
    case D::Kind::Last: return "Last";
    case D::Kind::SecondLast: return "SecondLast";
    case D::Kind::FromEnd: return "FromEnd(" + std::to_string(d.count()) + ")";
  }
  return "FromEnd(" + std::to_string(d.count()) + ")";
}

tl::expected<std::size_t, Error> Dim::to_index(const Shape& shape, std::string_view op) const {
  if (d_) return d_->to_index(shape, op);
  if (index_ < shape.rank()) return index_;
  return tl::unexpected(out_of_range(shape, static_cast<int32_t>(index_), op));
}

tl::expected<std::size_t, Error> Dim::to_index_plus_one(const Shape& shape,
                                                        std::string_view op) const {
  if (d_) return d_->to_index_plus_one(shape, op);
  if (index_ <= shape.rank()) return index_;
  return tl::unexpected(out_of_range(shape, static_cast<int32_t>(index_), op));
}

tl::expected<std::vector<std::size_t>, Error> Dims::to_indexes(const Shape& shape,
                                                               std::string_view op) const {
  std::vector<std::size_t> dims;
  if (is_plain_) {
    dims = plain_;
  } else {
    dims.reserve(selectors_.size());
    for (const Dim& sel : selectors_) dims.push_back(TRY(sel.to_index(shape, op)));
  }
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (std::find(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(i), dims[i]) !=
        dims.begin() + static_cast<std::ptrdiff_t>(i)) {
      return tl::unexpected(Error::duplicate_dimension(shape, dims, std::string(op)));
    }
    if (dims[i] >= shape.rank()) {
      return tl::unexpected(out_of_range(shape, static_cast<int32_t>(dims[i]), op));
    }
  }
  return dims;
}

// ---- shapes with one hole ----

std::string to_string(const ShapeWithOneHole& s) {
  if (!s.hole()) return join_sizes(s.dims());
  std::string out = "(";
  const auto& dims = s.dims();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += i == *s.hole() ? "()" : std::to_string(dims[i]);
  }
  if (dims.size() == 1) out += ',';  // a one-entry tuple keeps its comma
  out += ')';
  return out;
}

tl::expected<std::size_t, Error> hole_size(std::size_t element_count, std::size_t product,
                                           const ShapeWithOneHole& description) {
  if (product == 0) {
    return tl::unexpected(Error::msg("cannot reshape tensor of " + std::to_string(element_count) +
                                     " elements to " + to_string(description)));
  }
  if (element_count % product != 0) {
    return tl::unexpected(Error::msg("cannot reshape tensor with " +
                                     std::to_string(element_count) + " elements to " +
                                     to_string(description)));
  }
  return element_count / product;
}

tl::expected<Shape, Error> ShapeWithOneHole::into_shape(std::size_t element_count) const {
  if (!hole_) return Shape(dims_);
  if (dims_.size() == 1) return Shape(element_count);
  std::size_t product = 1;
  for (std::size_t i = 0; i < dims_.size(); ++i) {
    if (i != *hole_) product *= dims_[i];
  }
  std::vector<std::size_t> dims = dims_;
  dims[*hole_] = TRY(hole_size(element_count, product, *this));
  return Shape(std::move(dims));
}

}  // namespace tessra_core
