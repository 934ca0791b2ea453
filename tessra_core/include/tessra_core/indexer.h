// Multi-index access: Tensor::i(...) and the indexers it is made of.
//
// t.i(1, Range{0, 3}, RangeFull{}) applies one indexer per leading dimension,
// in order: a position keeps that position and removes the dimension, a range
// narrows the dimension (a view), an index tensor selects rows through
// index_select (a copy). Dimensions after the last indexer stay whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

// The Rust-style ranges of positions along one dimension.
struct Range {  // start .. end, end excluded
  std::size_t start;
  std::size_t end;
};
struct RangeTo {  // .. end
  std::size_t end;
};
struct RangeFrom {  // start ..
  std::size_t start;
};
struct RangeFull {};  // ..

// One bound of a span of positions.
struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::size_t n = 0;

  static Bound included(std::size_t n) { return {Kind::Included, n}; }
  static Bound excluded(std::size_t n) { return {Kind::Excluded, n}; }
  static Bound unbounded() { return {}; }
};

struct TensorIndexer {
  // Keeps position n and removes the dimension.
  struct Pick {
    std::size_t n;
  };
  // Keeps the positions between the bounds (no clipping: a stop past the end
  // fails in narrow; a stop before the start gives length 0).
  struct Span {
    Bound lower;
    Bound upper;
  };
  // Selects the positions of a rank-1 tensor, in order (index_select).
  struct Ids {
    Tensor ids;
  };
  // Makes the walk fail with "indexing error {}".
  struct Invalid {
    Error error;
  };

  std::variant<Pick, Span, Ids, Invalid> v;

  TensorIndexer(std::size_t n) : v(Pick{n}) {}
  TensorIndexer(Range r) : v(Span{Bound::included(r.start), Bound::excluded(r.end)}) {}
  TensorIndexer(RangeTo r) : v(Span{Bound::unbounded(), Bound::excluded(r.end)}) {}
  TensorIndexer(RangeFrom r) : v(Span{Bound::included(r.start), Bound::unbounded()}) {}
  TensorIndexer(RangeFull) : v(Span{Bound::unbounded(), Bound::unbounded()}) {}
  TensorIndexer(const Tensor& t) : v(Ids{t}) {}
  TensorIndexer(Span s) : v(s) {}
  TensorIndexer(Invalid e) : v(std::move(e)) {}
  // Plain integer literals (0, 1, ...) are positions too.
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, std::size_t>) &&
             (!std::is_same_v<I, bool>)
  TensorIndexer(I n) : v(Pick{static_cast<std::size_t>(n)}) {}
};

template <class... A>
Result<Tensor> Tensor::i(const A&... indexers) const {
  if constexpr (sizeof...(A) == 0) {
    return index(std::span<const TensorIndexer>());
  } else {
    const TensorIndexer list[] = {TensorIndexer(indexers)...};
    return index(std::span<const TensorIndexer>(list, sizeof...(A)));
  }
}

}  // namespace tessra_core
