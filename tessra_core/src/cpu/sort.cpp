// Arg-sort (ArgSort) and the Tensor methods built on it.

#include "cpu/sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <type_traits>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/placeholder_backend.h"
#include "tessra_core/thread_pool.h"

namespace tessra_core {

namespace {

// How the values of one element type order: NaN patterns are set apart, the
// rest compare by key (the value itself, or the signed key of an encoding, so
// that -0 and +0 tie).
template <class T>
struct SortKey {
  static constexpr bool kHasNan = false;
  static bool is_nan(T) { return false; }
  static T key(T v) { return v; }
};

template <class F>
struct FloatSortKey {
  static constexpr bool kHasNan = true;
  static bool is_nan(F v) { return std::isnan(v); }
  static F key(F v) { return v; }
};
template <>
struct SortKey<float> : FloatSortKey<float> {};
template <>
struct SortKey<double> : FloatSortKey<double> {};

template <class T, class Order>
struct PatternSortKey {
  static constexpr bool kHasNan = true;
  static bool is_nan(T v) { return Order::is_nan(v.bits); }
  static int32_t key(T v) { return Order::key(v.bits); }
};
template <>
struct SortKey<bf16> : PatternSortKey<bf16, detail::Bf16Order> {};
template <>
struct SortKey<f16> : PatternSortKey<f16, detail::F16Order> {};
template <>
struct SortKey<f8e4m3> : PatternSortKey<f8e4m3, detail::F8E4M3Order> {};

// One row: the positions of the numbers in increasing position order, then
// those of the NaN values, then a stable sort of the numbers' positions by
// value.
template <class T>
void sort_row(const T* vals, uint32_t* idx, std::size_t n, bool asc) {
  using K = SortKey<T>;
  std::size_t numbers = n;
  if constexpr (K::kHasNan) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!K::is_nan(vals[i])) idx[k++] = static_cast<uint32_t>(i);
    }
    numbers = k;
    for (std::size_t i = 0; i < n; ++i) {
      if (K::is_nan(vals[i])) idx[k++] = static_cast<uint32_t>(i);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  }
  if (asc) {
    std::stable_sort(idx, idx + numbers, [vals](uint32_t i, uint32_t j) {
      return K::key(vals[i]) < K::key(vals[j]);
    });
  } else {
    std::stable_sort(idx, idx + numbers, [vals](uint32_t i, uint32_t j) {
      return K::key(vals[j]) < K::key(vals[i]);
    });
  }
}

template <class T>
Vec<uint32_t> asort(std::span<const T> vs, const Layout& l, std::size_t row_len, bool asc) {
  const std::size_t count = l.shape().elem_count();
  if (count == 0) return Vec<uint32_t>();
  if (row_len == 0 || count % row_len != 0) {
    throw Panic("argsort: rows of " + std::to_string(row_len) + " elements do not tile " +
                std::to_string(count) + " elements");
  }
  if (l.start_offset() > vs.size() || vs.size() - l.start_offset() < count) {
    throw Panic("argsort: " + std::to_string(count) + " elements from offset " +
                std::to_string(l.start_offset()) + " exceed the storage of " +
                std::to_string(vs.size()));
  }
  const T* vals = vs.data() + l.start_offset();
  Vec<uint32_t> out(count);
  uint32_t* dst = out.data();
  global_thread_pool().parallel_for(count / row_len, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      sort_row(vals + r * row_len, dst + r * row_len, row_len, asc);
    }
  });
  return out;
}

}  // namespace

std::string ArgSort::name() const { return "argsort"; }

Result<std::pair<CpuStorage, Shape>> ArgSort::cpu_fwd(const CpuStorage& s,
                                                      const Layout& l) const {
  return visit_computable(
      s,
      [&](const auto& vec) -> Result<std::pair<CpuStorage, Shape>> {
        using T = typename std::remove_cvref_t<decltype(vec)>::value_type;
        TRY(checked_elem_count(l.shape(), sizeof(uint32_t), "argsort"));
        try {
          Vec<uint32_t> out = asort(std::span<const T>(vec.data(), vec.size()), l, last_dim, asc);
          return std::pair<CpuStorage, Shape>(CpuStorage::from_vec(std::move(out)), l.shape());
        } catch (const std::bad_alloc&) {
          return tl::unexpected(
              Error::msg("argsort: shape " + to_string(l.shape()) + " is too large to allocate"));
        }
      },
      [](DType d) -> Result<std::pair<CpuStorage, Shape>> {
        return tl::unexpected(Error::unsupported_dtype_for_op(d, "argsort"));
      });
}

Result<std::pair<MetalStorage, Shape>> ArgSort::metal_fwd(const MetalStorage&,
                                                          const Layout&) const {
  return tl::unexpected(Error::metal_backend(MetalError{"no metal implementation for argsort"}));
}

Result<std::optional<Tensor>> ArgSort::bwd(const Tensor&, const Tensor&, const Tensor&) const {
  return tl::unexpected(Error::backward_not_supported("argsort"));
}

Result<Tensor> Tensor::arg_sort_last_dim(bool asc) const {
  if (!is_contiguous()) return tl::unexpected(Error::contiguous_only("arg_sort_last_dim"));
  if (rank() == 0) return tl::unexpected(Error::msg("empty last-dim in arg-sort"));
  const ArgSort op(asc, dims().back());
  return apply_op1_no_bwd(op);
}

Result<std::pair<Tensor, Tensor>> Tensor::sort_last_dim(bool asc) const {
  if (!is_contiguous()) return tl::unexpected(Error::contiguous_only("sort_last_dim"));
  Tensor positions = TRY(arg_sort_last_dim(asc));
  Tensor values = TRY(gather(positions, D::Last));
  return std::pair<Tensor, Tensor>(std::move(values), std::move(positions));
}

}  // namespace tessra_core
