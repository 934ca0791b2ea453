// The CPU index-select kernel.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/index.h"

namespace tessra_core {

using namespace cpu_index;

namespace {

// ---- index-select ----

template <class I>
struct IndexSelect : Map1<IndexSelect<I>> {
  std::span<const I> ids;
  const Layout& ids_l;
  std::size_t dim;

  IndexSelect(std::span<const I> i, const Layout& il, std::size_t d) : ids(i), ids_l(il), dim(d) {}

  template <class T>
  Result<Vec<T>> f(std::span<const T> src, const Layout& l) const {
    constexpr std::string_view kName = "index-select";
    const auto range = l.contiguous_offsets();
    if (!range) return tl::unexpected(Error::contiguous_only(std::string(kName)));
    if (ids_l.rank() != 1) {
      return tl::unexpected(Error::unexpected_rank(1, ids_l.rank(), ids_l.shape()));
    }
    check_dim(kName, l, dim);
    const std::size_t start = checked_range(kName, *range, l, src.size()).first;
    const std::size_t n = ids_l.dims()[0];
    const std::size_t t = ids_l.stride()[0];
    const std::size_t o = ids_l.start_offset();
    if (!layout_in_bounds(ids_l, ids.size())) {
      broken(kName, "index " + to_string(ids_l) + " reaches outside its buffer of " +
                        std::to_string(ids.size()) + " elements");
    }
    const std::vector<std::size_t>& sd = l.dims();
    const std::size_t S = sd[dim];
    const std::size_t L = product(sd, 0, dim);
    const std::size_t R = product(sd, dim + 1, sd.size());
    std::vector<std::size_t> out_dims = sd;
    out_dims[dim] = n;
    const std::size_t total = TRY(checked_elem_count(Shape(out_dims), sizeof(T), kName));
    Vec<T> out(total);
    if (L == 0 || n == 0) return out;
    const T* s = src.data() + start;
    T* dst = out.data();
    for (std::size_t a = 0; a < L; ++a) {
      for (std::size_t i = 0; i < n; ++i) {
        T* run = dst + (a * n + i) * R;
        const I v = ids[o + i * t];
        if (v == null_index<I>()) {
          std::fill_n(run, R, zero_value<T>());
          continue;
        }
        const uint64_t x = position(v);
        if (x >= S) return tl::unexpected(Error::invalid_index(std::string(kName), x, S));
        if (R != 0) std::memcpy(static_cast<void*>(run), s + (a * S + x) * R, R * sizeof(T));
      }
    }
    return out;
  }
};

}  // namespace

Result<CpuStorage> CpuStorage::index_select(const CpuStorage& ids, const Layout& l,
                                            const Layout& ids_l, std::size_t dim) const {
  return visit_ids(ids, IndexSet::Select, "index-select", [&](auto ix) {
    using I = typename decltype(ix)::value_type;
    return IndexSelect<std::remove_const_t<I>>(ix, ids_l, dim).map(*this, l);
  });
}

}  // namespace tessra_core
