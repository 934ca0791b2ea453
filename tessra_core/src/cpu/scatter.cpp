// The CPU scatter kernels: set and add, in place.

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

// ---- scatter (set and add) ----

enum class ScatterMode : uint8_t { Set, Add };

template <ScatterMode M, class I, class T>
Result<void> scatter_walk(std::span<T> dst, const Layout& dst_l, std::span<const I> ids,
                          const Layout& ids_l, std::span<const T> src, const Layout& src_l,
                          std::size_t dim) {
  constexpr std::string_view kName = "scatter";
  const auto dst_range = dst_l.contiguous_offsets();
  if (!dst_range) return tl::unexpected(Error::contiguous_only(std::string(kName)));
  const auto src_range = src_l.contiguous_offsets();
  if (!src_range) return tl::unexpected(Error::contiguous_only(std::string(kName)));
  check_dim(kName, dst_l, dim);
  check_dim(kName, ids_l, dim);
  const std::vector<std::size_t>& dd = dst_l.dims();
  const std::vector<std::size_t>& id = ids_l.dims();
  const std::size_t N = dd[dim];
  const std::size_t R = product(dd, dim + 1, dd.size());
  const std::size_t L = product(id, 0, dim);
  const std::size_t K = id[dim];
  const std::size_t Ri = product(id, dim + 1, id.size());
  const auto ids_range = ids_l.contiguous_offsets();
  if (!ids_range) return tl::unexpected(Error::contiguous_only(std::string(kName)));
  if (L == 0 || K == 0 || R == 0) return {};
  if (Ri != R || product(dd, 0, dim) != L || src_l.shape() != ids_l.shape()) {
    broken(kName, "destination " + to_string(dst_l.shape()) + ", index " +
                      to_string(ids_l.shape()) + " and source " + to_string(src_l.shape()) +
                      " do not agree");
  }
  const std::size_t d0 = checked_range(kName, *dst_range, dst_l, dst.size()).first;
  const std::size_t s0 = checked_range(kName, *src_range, src_l, src.size()).first;
  const std::size_t i0 = checked_range(kName, *ids_range, ids_l, ids.size()).first;
  T* d = dst.data() + d0;
  const T* s = src.data() + s0;
  const I* ix = ids.data() + i0;
  std::size_t p = 0;
  for (std::size_t l = 0; l < L; ++l) {
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t j = 0; j < R; ++j, ++p) {
        const I v = ix[p];
        if (v == null_index<I>()) continue;
        const uint64_t x = position(v);
        if (x >= N) return tl::unexpected(Error::invalid_index(std::string(kName), x, N));
        T& slot = d[(l * N + x) * R + j];
        if constexpr (M == ScatterMode::Set) {
          slot = s[p];
        } else {
          slot = add_values(slot, s[p]);
        }
      }
    }
  }
  return {};
}

template <ScatterMode M>
Result<void> scatter_impl(CpuStorage& dst, const Layout& l, const CpuStorage& ids,
                          const Layout& ids_l, const CpuStorage& src, const Layout& src_l,
                          std::size_t dim) {
  const IndexSet set = M == ScatterMode::Set ? IndexSet::Select : IndexSet::Wide;
  const std::string_view op = M == ScatterMode::Set ? "scatter" : "scatter-add";
  return visit_ids(ids, set, op, [&](auto ix) -> Result<void> {
    using I = typename decltype(ix)::value_type;
    const auto mismatch = [&]() -> Result<void> {
      return tl::unexpected(Error::binary_dtype_mismatch(dst.dtype(), src.dtype(), "scatter"));
    };
    if (dst.dtype() != src.dtype()) return mismatch();
    return visit_computable(
        dst,
        [&](auto& dv) -> Result<void> {
          using T = detail::vec_elem_t<decltype(dv)>;
          const Vec<T>& sv = *src.get_if<T>();
          return scatter_walk<M, std::remove_const_t<I>, T>(
              std::span<T>(dv.data(), dv.size()), l, ix, ids_l,
              std::span<const T>(sv.data(), sv.size()), src_l, dim);
        },
        [&](DType) { return mismatch(); });
  });
}

}  // namespace

Result<void> CpuStorage::scatter_set(const Layout& l, const CpuStorage& ids, const Layout& ids_l,
                                     const CpuStorage& src, const Layout& src_l,
                                     std::size_t dim) {
  return scatter_impl<ScatterMode::Set>(*this, l, ids, ids_l, src, src_l, dim);
}

Result<void> CpuStorage::scatter_add_set(const Layout& l, const CpuStorage& ids,
                                         const Layout& ids_l, const CpuStorage& src,
                                         const Layout& src_l, std::size_t dim) {
  return scatter_impl<ScatterMode::Add>(*this, l, ids, ids_l, src, src_l, dim);
}

}  // namespace tessra_core
