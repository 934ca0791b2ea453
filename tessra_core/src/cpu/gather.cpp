// The CPU gather kernel.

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

// ---- gather ----

template <class I>
struct Gather : Map1<Gather<I>> {
  std::span<const I> ids;
  const Layout& ids_l;
  std::size_t dim;

  Gather(std::span<const I> i, const Layout& il, std::size_t d) : ids(i), ids_l(il), dim(d) {}

  template <class T>
  Result<Vec<T>> f(std::span<const T> src, const Layout& l) const {
    constexpr std::string_view kName = "gather";
    const auto ids_range = ids_l.contiguous_offsets();
    if (!ids_range) return tl::unexpected(Error::contiguous_only(std::string(kName)));
    const auto src_range = l.contiguous_offsets();
    if (!src_range) return tl::unexpected(Error::contiguous_only(std::string(kName)));
    check_dim(kName, l, dim);
    if (ids_l.rank() != l.rank()) {
      broken(kName, "index " + to_string(ids_l.shape()) + " and source " + to_string(l.shape()) +
                        " differ in rank");
    }
    const std::vector<std::size_t>& id = ids_l.dims();
    const std::vector<std::size_t>& sd = l.dims();
    bool same_outside = true;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == dim) continue;
      if (id[k] > sd[k]) {
        broken(kName, "index " + to_string(ids_l.shape()) + " exceeds source " +
                          to_string(l.shape()) + " outside the gather dimension");
      }
      same_outside = same_outside && id[k] == sd[k];
    }
    const std::size_t ids_start = checked_range(kName, *ids_range, ids_l, ids.size()).first;
    const std::size_t src_start = checked_range(kName, *src_range, l, src.size()).first;
    const std::size_t N = ids_l.shape().elem_count();
    const std::size_t L = product(id, 0, dim);
    const std::size_t D = id[dim];
    const std::size_t R = product(id, dim + 1, id.size());
    const std::size_t Ds = sd[dim];
    const std::size_t Rs = product(sd, dim + 1, sd.size());
    Vec<T> out(N);
    if (L == 0 || D == 0 || R == 0) return out;
    const I* ix = ids.data() + ids_start;
    const T* s = src.data() + src_start;

    // Where output (a, ., b) reads in the source, before the gathered
    // coordinate is added. When the index is smaller than the source outside
    // the gather dimension, the element with the same coordinates is read, so
    // a and b are spread over the source's own strides.
    std::vector<std::size_t> a_off, b_off;
    if (!same_outside) {
      const std::vector<std::size_t> ss = l.shape().stride_contiguous();
      auto offsets = [&](std::size_t from, std::size_t to) {
        std::vector<std::size_t> offs{0};
        for (std::size_t k = from; k < to; ++k) {
          std::vector<std::size_t> next;
          next.reserve(offs.size() * id[k]);
          for (std::size_t base : offs) {
            for (std::size_t c = 0; c < id[k]; ++c) next.push_back(base + c * ss[k]);
          }
          offs = std::move(next);
        }
        return offs;
      };
      a_off = offsets(0, dim);
      b_off = offsets(dim + 1, id.size());
    }
    std::size_t p = 0;
    for (std::size_t a = 0; a < L; ++a) {
      const std::size_t a_base = same_outside ? a * Ds * Rs : a_off[a];
      for (std::size_t i = 0; i < D; ++i) {
        for (std::size_t b = 0; b < R; ++b, ++p) {
          const I v = ix[p];
          if (v == null_index<I>()) {
            out[p] = zero_value<T>();
            continue;
          }
          const uint64_t x = position(v);
          if (x >= Ds) return tl::unexpected(Error::invalid_index(std::string(kName), x, Ds));
          out[p] = s[a_base + x * Rs + (same_outside ? b : b_off[b])];
        }
      }
    }
    return out;
  }
};

}  // namespace

Result<CpuStorage> CpuStorage::gather(const Layout& l, const CpuStorage& ids,
                                      const Layout& ids_l, std::size_t dim) const {
  return visit_ids(ids, IndexSet::Select, "gather", [&](auto ix) {
    using I = typename decltype(ix)::value_type;
    return Gather<std::remove_const_t<I>>(ix, ids_l, dim).map(*this, l);
  });
}

}  // namespace tessra_core
