// Shapes and the selectors through which operations name dimensions.
//
// A Shape is the list of a tensor's dimension sizes, row-major, rank 0 being a
// scalar. Dim names one dimension (a plain index or a D counted from the end),
// Dims a list of them, and ShapeWithOneHole is the reshape argument in which one
// size is inferred from the element count. Every failure is an Error value
// (error.h); nothing here throws.
//
// Shape-like values: every parameter typed `const Shape&` also takes a braced
// list of sizes ({2, 3}), a std::vector<size_t> or std::array of sizes, a span
// of sizes, or a single size n (meaning [n]).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessra_core/result.h"

namespace tessra_core {

// Declared only: error.h sits above this header (its records hold shapes), so
// the declarations below spell out tl::expected<T, Error> (that is Result<T>)
// and callers that unwrap the results include error.h themselves.
class Error;

class Shape {
 public:
  Shape() = default;  // rank 0
  Shape(std::initializer_list<std::size_t> dims) : dims_(dims) {}
  Shape(std::vector<std::size_t> dims) : dims_(std::move(dims)) {}
  Shape(std::span<const std::size_t> dims) : dims_(dims.begin(), dims.end()) {}
  template <std::size_t N>
  Shape(const std::array<std::size_t, N>& dims) : dims_(dims.begin(), dims.end()) {}
  // A single size n is the rank-1 shape [n].
  Shape(std::size_t n) : dims_{n} {}

  std::size_t rank() const { return dims_.size(); }
  const std::vector<std::size_t>& dims() const { return dims_; }

  // Product of the sizes: 1 for rank 0, 0 when any size is 0.
  std::size_t elem_count() const {
    std::size_t n = 1;
    for (std::size_t d : dims_) n *= d;
    return n;
  }

  // Row-major strides: stride[i] is the product of the sizes after i.
  std::vector<std::size_t> stride_contiguous() const;

  // The sizes as a tuple when the rank is exactly N, else UnexpectedRank.
  [[nodiscard]] tl::expected<std::size_t, Error> dims1() const;
  [[nodiscard]] tl::expected<std::tuple<std::size_t, std::size_t>, Error> dims2() const;
  [[nodiscard]] tl::expected<std::tuple<std::size_t, std::size_t, std::size_t>, Error> dims3() const;
  [[nodiscard]] tl::expected<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>, Error>
  dims4() const;
  [[nodiscard]] tl::expected<
      std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t>, Error>
  dims5() const;

  // Elementwise broadcasting, shapes aligned at their last dimension; a size of
  // 1 stretches to anything (0 included). Fails with BinaryShapeMismatch naming op.
  [[nodiscard]] tl::expected<Shape, Error> broadcast_shape_binary_op(const Shape& rhs,
                                                                     std::string_view op) const;

  // Target shapes (lhs, rhs) of a batched matrix product: the batch dimensions
  // (all but the last two) are broadcast with op "broadcast_matmul".
  [[nodiscard]] tl::expected<std::pair<Shape, Shape>, Error> broadcast_shape_matmul(
      const Shape& rhs) const;

  friend bool operator==(const Shape&, const Shape&) = default;

 private:
  std::vector<std::size_t> dims_;
};

// Debug text: "[2, 3, 4]", rank 0 as "[]".
std::string to_string(const Shape& s);

// Fixed-rank extraction on a plain list of sizes (UnexpectedRank otherwise).
[[nodiscard]] tl::expected<std::tuple<std::size_t, std::size_t, std::size_t>, Error> dims3(
    std::span<const std::size_t> dims);
[[nodiscard]] tl::expected<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>, Error>
dims4(std::span<const std::size_t> dims);

// A dimension counted from the end: D::Last, D::SecondLast, D::FromEnd(n)
// (n = 1 is the last dimension).
class D {
 public:
  enum class Kind : uint8_t { Last, SecondLast, FromEnd };

  static const D Last;
  static const D SecondLast;
  static constexpr D FromEnd(std::size_t n) { return D(Kind::FromEnd, n); }

  constexpr Kind kind() const { return kind_; }
  // The n of FromEnd; 1 for Last and 2 for SecondLast.
  constexpr std::size_t count() const { return n_; }

  // An existing dimension, in 0 .. rank-1; DimensionOutOfRange otherwise, with
  // dim -1 for Last, -2 for SecondLast and -n for FromEnd(n).
  [[nodiscard]] tl::expected<std::size_t, Error> to_index(const Shape& shape,
                                                          std::string_view op) const;
  // A place to insert a dimension, in 0 .. rank.
  [[nodiscard]] tl::expected<std::size_t, Error> to_index_plus_one(const Shape& shape,
                                                                   std::string_view op) const;

  friend constexpr bool operator==(const D&, const D&) = default;

 private:
  constexpr D(Kind k, std::size_t n) : kind_(k), n_(n) {}
  Kind kind_;
  std::size_t n_;
};

inline constexpr D D::Last = D(D::Kind::Last, 1);
inline constexpr D D::SecondLast = D(D::Kind::SecondLast, 2);

std::string to_string(const D& d);  // "Last", "SecondLast", "FromEnd(3)"

// One dimension selector: a plain index or a D. Implicit from both so that an
// operation taking a Dim accepts either.
class Dim {
 public:
  constexpr Dim(std::size_t index) : index_(index) {}
  constexpr Dim(D d) : index_(0), d_(d) {}

  constexpr bool is_index() const { return !d_.has_value(); }
  constexpr std::size_t index() const { return index_; }
  constexpr const std::optional<D>& selector() const { return d_; }

  // Plain index i: i < rank, else DimensionOutOfRange with dim = i truncated to
  // 32 bits. D: as D::to_index.
  [[nodiscard]] tl::expected<std::size_t, Error> to_index(const Shape& shape,
                                                          std::string_view op) const;
  // Plain index i: i <= rank. D: as D::to_index_plus_one.
  [[nodiscard]] tl::expected<std::size_t, Error> to_index_plus_one(const Shape& shape,
                                                                   std::string_view op) const;

 private:
  std::size_t index_;
  std::optional<D> d_;
};

// A list of dimensions:
// - a single index or D: a list of one, resolved like Dim;
// - a braced list of selectors ({0, 2}, {D::Last, D::SecondLast}): each entry
//   resolved in order like Dim, the first failure returned;
// - a std::vector, std::array or span of plain indices: taken as it is.
// to_indexes then refuses a repeated entry (DuplicateDimension, carrying the
// whole list) or an entry not below the rank (DimensionOutOfRange), checking
// position by position, and returns the list in the caller's order.
class Dims {
 public:
  Dims(std::size_t index) : selectors_{Dim(index)} {}
  Dims(D d) : selectors_{Dim(d)} {}
  Dims(std::initializer_list<Dim> selectors) : selectors_(selectors) {}
  Dims(const std::vector<std::size_t>& indexes) : plain_(indexes), is_plain_(true) {}
  Dims(std::span<const std::size_t> indexes)
      : plain_(indexes.begin(), indexes.end()), is_plain_(true) {}
  template <std::size_t N>
  Dims(const std::array<std::size_t, N>& indexes)
      : plain_(indexes.begin(), indexes.end()), is_plain_(true) {}

  [[nodiscard]] tl::expected<std::vector<std::size_t>, Error> to_indexes(
      const Shape& shape, std::string_view op) const;

 private:
  std::vector<Dim> selectors_;
  std::vector<std::size_t> plain_;
  bool is_plain_ = false;
};

// The inferred entry of a hole tuple: ShapeWithOneHole{kHole, 3}.
struct Hole {
  friend constexpr bool operator==(Hole, Hole) = default;
};
inline constexpr Hole kHole{};

// The reshape argument. Either a shape-like value (used as it is; the element
// count is not looked at) or a hole tuple whose one kHole entry is inferred:
//   (hole), (hole, a), (a, hole), three entries with the hole anywhere, four
//   entries with the hole anywhere, and (hole, a, b, c, d), (a, b, c, d, hole).
class ShapeWithOneHole {
 public:
  ShapeWithOneHole(std::initializer_list<std::size_t> dims) : dims_(dims) {}
  template <class S>
    requires std::is_constructible_v<Shape, S&&>
  ShapeWithOneHole(S&& shape) : dims_(Shape(std::forward<S>(shape)).dims()) {}

  ShapeWithOneHole(Hole) : dims_{0}, hole_(0) {}
  ShapeWithOneHole(Hole, std::size_t a) : dims_{0, a}, hole_(0) {}
  ShapeWithOneHole(std::size_t a, Hole) : dims_{a, 0}, hole_(1) {}
  ShapeWithOneHole(Hole, std::size_t a, std::size_t b) : dims_{0, a, b}, hole_(0) {}
  ShapeWithOneHole(std::size_t a, Hole, std::size_t b) : dims_{a, 0, b}, hole_(1) {}
  ShapeWithOneHole(std::size_t a, std::size_t b, Hole) : dims_{a, b, 0}, hole_(2) {}
  ShapeWithOneHole(Hole, std::size_t a, std::size_t b, std::size_t c)
      : dims_{0, a, b, c}, hole_(0) {}
  ShapeWithOneHole(std::size_t a, Hole, std::size_t b, std::size_t c)
      : dims_{a, 0, b, c}, hole_(1) {}
  ShapeWithOneHole(std::size_t a, std::size_t b, Hole, std::size_t c)
      : dims_{a, b, 0, c}, hole_(2) {}
  ShapeWithOneHole(std::size_t a, std::size_t b, std::size_t c, Hole)
      : dims_{a, b, c, 0}, hole_(3) {}
  ShapeWithOneHole(Hole, std::size_t a, std::size_t b, std::size_t c, std::size_t d)
      : dims_{0, a, b, c, d}, hole_(0) {}
  ShapeWithOneHole(std::size_t a, std::size_t b, std::size_t c, std::size_t d, Hole)
      : dims_{a, b, c, d, 0}, hole_(4) {}

  // Position of the hole, absent for a shape-like value.
  const std::optional<std::size_t>& hole() const { return hole_; }
  // The given sizes in order; the hole's entry reads 0.
  const std::vector<std::size_t>& dims() const { return dims_; }

  // The shape with the hole filled in from element_count (see hole_size); the
  // one-entry hole tuple gives [element_count] without a check.
  [[nodiscard]] tl::expected<Shape, Error> into_shape(std::size_t element_count) const;

 private:
  std::vector<std::size_t> dims_;
  std::optional<std::size_t> hole_;
};

// Debug text: a shape-like value as its Shape ("[2, 3]"); a hole tuple as its
// entries inside parentheses with the hole printed as "()": "((), 3)".
std::string to_string(const ShapeWithOneHole& s);

// The size that fills the hole: element_count / product. Fails with a Message
// when product is 0 or does not divide element_count; description supplies
// the debug text for the message.
[[nodiscard]] tl::expected<std::size_t, Error> hole_size(std::size_t element_count,
                                                         std::size_t product,
                                                         const ShapeWithOneHole& description);

}  // namespace tessra_core
