// The CPU index-add kernel.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/copy.h"
#include "cpu/index.h"

namespace tessra_core {

using namespace cpu_index;

namespace {

// ---- index-add ----

template <class I>
struct IndexAdd : Map2<IndexAdd<I>> {
  static constexpr std::string_view NAME = "index-add";
  std::span<const I> ids;  // the used index elements, already contiguous
  std::size_t dim;

  IndexAdd(std::span<const I> i, std::size_t d) : ids(i), dim(d) {}

  template <class T>
  Result<Vec<T>> f(std::span<const T> dst, const Layout& dst_l, std::span<const T> src,
                   const Layout& src_l) const {
    const std::size_t E = dst_l.shape().elem_count();
    Vec<T> out(E);
    std::fill_n(out.data(), E, zero_value<T>());
    TRY(cpu_backend::copy_strided_src_<T>(dst, std::span<T>(out.data(), out.size()), 0, dst_l));
    const auto src_range = src_l.contiguous_offsets();
    if (!src_range) return tl::unexpected(Error::contiguous_only(std::string(NAME)));
    check_dim(NAME, dst_l, dim);
    check_dim(NAME, src_l, dim);
    const std::vector<std::size_t>& sd = src_l.dims();
    const std::size_t M = dst_l.dims()[dim];
    const std::size_t P = product(sd, 0, dim);
    const std::size_t S = sd[dim];
    const std::size_t Q = product(sd, dim + 1, sd.size());
    const std::size_t N = ids.size();
    bool agree = src_l.rank() == dst_l.rank() && S == N;
    for (std::size_t k = 0; agree && k < sd.size(); ++k) {
      agree = k == dim || sd[k] == dst_l.dims()[k];
    }
    if (!agree) {
      broken(NAME, "destination " + to_string(dst_l.shape()) + ", " + std::to_string(N) +
                       " indices and source " + to_string(src_l.shape()) + " do not agree");
    }
    const std::size_t s0 = checked_range(NAME, *src_range, src_l, src.size()).first;
    const T* s = src.data() + s0;
    T* o = out.data();
    for (std::size_t i = 0; i < N; ++i) {
      const I v = ids[i];
      if (v == null_index<I>()) continue;
      const uint64_t p = position(v);
      // Returned as built, without a backtrace.
      if (p >= M) return tl::unexpected(Error(Error::InvalidIndex{std::string(NAME), p, M}));
      for (std::size_t a = 0; a < P; ++a) {
        T* to = o + (a * M + p) * Q;
        const T* from = s + (a * S + i) * Q;
        for (std::size_t k = 0; k < Q; ++k) to[k] = add_values(to[k], from[k]);
      }
    }
    return out;
  }
};

}  // namespace

Result<CpuStorage> CpuStorage::index_add(const Layout& l, const CpuStorage& ids,
                                         const Layout& ids_l, const CpuStorage& src,
                                         const Layout& src_l, std::size_t dim) const {
  return visit_ids(ids, IndexSet::Wide, "index-add", [&](auto ix) -> Result<CpuStorage> {
    using I = std::remove_const_t<typename decltype(ix)::value_type>;
    const auto range = ids_l.contiguous_offsets();
    if (!range) return tl::unexpected(Error::contiguous_only("index-add"));
    const auto [start, end] = checked_range("index-add", *range, ids_l, ix.size());
    return IndexAdd<I>(ix.subspan(start, end - start), dim).map(*this, l, src, src_l);
  });
}

}  // namespace tessra_core
