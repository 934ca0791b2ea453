// Reductions of a CPU storage: sums over any set of dims, and the minimum,
// maximum and their positions along one dim. The output keeps the reduced dims
// with size 1, contiguous in row-major order. Everything runs on the calling
// thread.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/cpu/vec_sum.h"
#include "tessra_core/layout.h"

namespace tessra_core {

std::string_view to_string(ReductionKind k) {
  switch (k) {
    case ReductionKind::Sum: return "sum";
    case ReductionKind::Min: return "min";
    case ReductionKind::Max: return "max";
    case ReductionKind::ArgMin: return "argmin";
    case ReductionKind::ArgMax: return "argmax";
  }
  throw Panic("ReductionKind out of range: " + std::to_string(static_cast<int>(k)));
}

namespace {

// The element type's addition as the sums accumulate: integers wrap, the
// 16- and 8-bit floats round back to their type after every addition.
template <class T>
T add(T a, T b) {
  if constexpr (std::is_same_v<T, bf16>) {
    return bf16::from_f32(a.to_f32() + b.to_f32());
  } else if constexpr (std::is_same_v<T, f16>) {
    return f16::from_f32(a.to_f32() + b.to_f32());
  } else if constexpr (std::is_same_v<T, f8e4m3>) {
    return f8e4m3::from_f32(a.to_f32() + b.to_f32());
  } else if constexpr (std::is_integral_v<T>) {
    // Through the unsigned type: wrapping instead of signed overflow.
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}

// a < b in the element type's order (IEEE order for the floats: any NaN
// compares false, -0 equals +0).
template <class T>
bool less(T a, T b) {
  if constexpr (std::is_same_v<T, bf16> || std::is_same_v<T, f16> || std::is_same_v<T, f8e4m3>) {
    return a.to_f32() < b.to_f32();
  } else {
    return a < b;
  }
}

// Sum of one contiguous row, starting from zero; f32 rows go to `sum`.
template <class T>
T row_sum(const T* p, std::size_t n, VecSumKernel sum) {
  if constexpr (std::is_same_v<T, float>) {
    float r;
    sum(p, &r, n);
    return r;
  }
  T s = T{};
  for (std::size_t i = 0; i < n; ++i) s = add(s, p[i]);
  return s;
}

std::optional<Error> check_reach(const Layout& l, std::size_t len) {
  if (layout_in_bounds(l, len)) return std::nullopt;
  return Error::msg("reduce: " + to_string(l) + " reaches past its storage of " +
                    std::to_string(len) + " elements");
}

struct ReduceSum {
  Shape out_shape;
  std::vector<std::size_t> sorted_dims;
  // Per entry of sorted_dims: the dim's size and the product of the sizes
  // after it (its stride in the logical row-major shape).
  std::vector<std::pair<std::size_t, std::size_t>> dim_extents;

  // The output position of the element at row-major logical index u: the
  // reduced dims are removed one at a time, in ascending order, which leaves
  // the logical strides of the dims after each removed one unchanged.
  std::size_t out_index(std::size_t u) const {
    std::size_t o = u;
    for (const auto& [size, inner] : dim_extents) o = o / inner / size * inner + o % inner;
    return o;
  }

  // True when sorted_dims are exactly the last dims of a shape of rank `rank`.
  bool reduces_trailing_dims(std::size_t rank) const {
    const std::size_t k = sorted_dims.size();
    if (k > rank) return false;
    for (std::size_t i = 0; i < k; ++i)
      if (sorted_dims[k - 1 - i] != rank - 1 - i) return false;
    return true;
  }

  template <class T>
  Vec<T> f(std::span<const T> v, const Layout& layout) const {
    const std::size_t dst_len = out_shape.elem_count();
    Vec<T> dst(dst_len);
    std::fill(dst.begin(), dst.end(), T{});

    if (const auto range = layout.contiguous_offsets()) {
      const auto [a, b] = *range;
      if (reduces_trailing_dims(layout.rank())) {
        std::size_t row = 1;
        for (const auto& [size, inner] : dim_extents) row *= size;
        const VecSumKernel sum = std::is_same_v<T, float> ? vec_sum_kernel() : nullptr;
        for (std::size_t i = 0; i < dst_len; ++i) {
          dst[i] = row_sum(v.data() + a + i * row, row, sum);
        }
        return dst;
      }
      for (std::size_t u = 0; u < b - a; ++u) {
        const std::size_t o = out_index(u);
        dst[o] = add(dst[o], v[a + u]);
      }
      return dst;
    }

    StridedIndex index = layout.strided_index();
    std::size_t u = 0;
    for (std::size_t off : index) {
      const std::size_t o = out_index(u++);
      dst[o] = add(dst[o], v[off]);
    }
    return dst;
  }
};

struct ReduceIndex {
  std::size_t dim;
  bool pick_min;
  bool want_index;

  // `wrap` turns the selected values into storage of their own type; the
  // index kinds return U32 storage directly.
  template <class T, class W>
  Result<CpuStorage> f(std::span<const T> v, const Layout& layout, W&& wrap) const {
    const std::size_t count = layout.shape().elem_count();
    if (count == 0) return tl::unexpected(Error::empty_tensor("reduce"));
    const std::size_t n = layout.dims()[dim];
    const std::size_t s = layout.stride()[dim];
    const std::size_t m = count / n;

    Vec<T> values;
    Vec<uint32_t> positions;
    if (want_index) {
      positions.reserve(m);
    } else {
      values.reserve(m);
    }
    // Strict comparisons: among equal values the earliest stays, a NaN
    // candidate is never taken and a NaN at position 0 is kept.
    auto select = [&](std::size_t first, std::size_t step) {
      T best = v[first];
      std::size_t pos = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const T c = v[first + k * step];
        if (pick_min ? less(c, best) : less(best, c)) {
          best = c;
          pos = k;
        }
      }
      if (want_index) {
        positions.push_back(static_cast<uint32_t>(pos));
      } else {
        values.push_back(best);
      }
    };

    if (const auto range = layout.contiguous_offsets()) {
      const std::size_t a = range->first;
      for (std::size_t j = 0; j < m; ++j) {
        if (s == 1) {
          select(a + j * n, 1);
        } else if (n == 1) {
          select(a + j, s);
        } else {
          const std::size_t q = j % s;
          const std::size_t p = j / s;
          select(a + p * s * n + q, s);
        }
      }
    } else {
      const Layout first = TRY(layout.narrow(dim, 0, 1));
      StridedIndex index = first.strided_index();
      for (std::size_t off : index) select(off, s);
    }

    if (want_index) return CpuStorage::from_vec(std::move(positions));
    return wrap(std::move(values));
  }
};

}  // namespace

Result<CpuStorage> CpuStorage::reduce_op(ReductionKind op, const Layout& layout,
                                         std::span<const std::size_t> dims) const {
  const std::string name(to_string(op));
  // Refused before anything else, and without a backtrace.
  if (op != ReductionKind::Sum && dims.size() != 1) {
    return tl::unexpected(Error(
        Error::SingleDimensionOnly{std::vector<std::size_t>(dims.begin(), dims.end()), name}));
  }
  const std::size_t rank = layout.rank();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] >= rank) {
      return tl::unexpected(
          Error::dimension_out_of_range(layout.shape(), static_cast<int32_t>(dims[i]), name));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (dims[j] == dims[i]) {
        return tl::unexpected(Error::duplicate_dimension(
            layout.shape(), std::vector<std::size_t>(dims.begin(), dims.end()), name));
      }
    }
  }

  if (op == ReductionKind::Sum) {
    ReduceSum kernel;
    std::vector<std::size_t> out_dims = layout.dims();
    for (std::size_t d : dims) out_dims[d] = 1;
    kernel.out_shape = Shape(std::move(out_dims));
    kernel.sorted_dims.assign(dims.begin(), dims.end());
    std::sort(kernel.sorted_dims.begin(), kernel.sorted_dims.end());
    const auto& in_dims = layout.dims();
    for (std::size_t d : kernel.sorted_dims) {
      std::size_t inner = 1;
      for (std::size_t i = d + 1; i < in_dims.size(); ++i) inner *= in_dims[i];
      kernel.dim_extents.emplace_back(in_dims[d], inner);
    }
    return visit_computable(
        *this,
        [&](const auto& vec) -> Result<CpuStorage> {
          if (auto e = check_reach(layout, vec.size())) return tl::unexpected(std::move(*e));
          using T = typename std::decay_t<decltype(vec)>::value_type;
          return CpuStorage::from_vec(
              kernel.f<T>(std::span<const T>(vec.data(), vec.size()), layout));
        },
        [](DType dt) -> Result<CpuStorage> {
          return tl::unexpected(Error::unsupported_dtype_for_op(dt, "map1"));
        });
  }

  const bool pick_min = op == ReductionKind::Min || op == ReductionKind::ArgMin;
  const bool want_index = op == ReductionKind::ArgMin || op == ReductionKind::ArgMax;
  const ReduceIndex kernel{dims[0], pick_min, want_index};
  return visit_computable(
      *this,
      [&](const auto& vec) -> Result<CpuStorage> {
        using T = typename std::decay_t<decltype(vec)>::value_type;
        // An empty layout passes this check; the kernel refuses it first thing.
        if (auto e = check_reach(layout, vec.size())) return tl::unexpected(std::move(*e));
        return kernel.f<T>(std::span<const T>(vec.data(), vec.size()), layout,
                           [](Vec<T> values) { return CpuStorage::from_vec(std::move(values)); });
      },
      [](DType dt) -> Result<CpuStorage> {
        return tl::unexpected(Error::unsupported_dtype_for_op(dt, "map1any"));
      });
}

}  // namespace tessra_core
