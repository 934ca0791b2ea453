// The CPU indexing kernels: index-select, gather, scatter (set and add, in
// place) and index-add; Storage forwards to them (storage.cpp).
//
// An index element becomes an unsigned 64-bit position: unsigned index types
// are zero-extended, signed ones sign-extended and then read as unsigned, so a
// negative index is a position of at least 2^63 and always out of range. The
// largest value of the index type is the null index: it names no position and
// is never compared with a size (the selecting kernels put a zero there, the
// writing kernels skip it).
//
// Every kernel runs on the calling thread. Shapes and dimensions are settled
// by the tensor layer; a request that breaks those guarantees (a dimension
// past the rank, disagreeing shapes, a layout reaching outside its buffer) is
// refused with Panic before any element is touched, never read or written
// out of bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/copy.h"
#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"

namespace tessra_core {

namespace {

// ---- Index element types ----

template <class I>
constexpr I null_index() {
  return std::numeric_limits<I>::max();
}

template <class I>
constexpr uint64_t position(I v) {
  if constexpr (std::is_signed_v<I>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

// The typed index array when the storage holds one of the index types that
// `accept` lets through; f(span<const I>) is then called once.
enum class IndexSet : uint8_t { Select, Wide };  // U8/U32/I64, or also I16/I32

template <class F>
std::invoke_result_t<F, std::span<const uint8_t>> visit_ids(const CpuStorage& ids,
                                                                    IndexSet set,
                                                                    std::string_view op,
                                                                    F&& f) {
  auto span_of = [](const auto& v) {
    using I = detail::vec_elem_t<decltype(v)>;
    return std::span<const I>(v.data(), v.size());
  };
  switch (ids.dtype()) {
    case DType::U8: return f(span_of(*ids.get_if<uint8_t>()));
    case DType::U32: return f(span_of(*ids.get_if<uint32_t>()));
    case DType::I64: return f(span_of(*ids.get_if<int64_t>()));
    case DType::I16:
      if (set == IndexSet::Wide) return f(span_of(*ids.get_if<int16_t>()));
      break;
    case DType::I32:
      if (set == IndexSet::Wide) return f(span_of(*ids.get_if<int32_t>()));
      break;
    default: break;
  }
  return tl::unexpected(Error::unsupported_dtype_for_op(ids.dtype(), std::string(op)));
}

// ---- Invariant checks (broken callers only) ----

[[noreturn]] void broken(std::string_view kernel, const std::string& what) {
  throw Panic(std::string(kernel) + ": " + what);
}

void check_dim(std::string_view kernel, const Layout& l, std::size_t dim) {
  if (dim >= l.rank()) {
    broken(kernel, "dimension " + std::to_string(dim) + " is not below the rank of " +
                       to_string(l.shape()));
  }
}

// The contiguous range of a layout, checked against its buffer.
std::pair<std::size_t, std::size_t> checked_range(std::string_view kernel,
                                                  const std::pair<std::size_t, std::size_t>& r,
                                                  const Layout& l, std::size_t buffer_len) {
  if (r.second < r.first || r.second > buffer_len) {
    broken(kernel, to_string(l) + " reaches outside a buffer of " + std::to_string(buffer_len) +
                       " elements");
  }
  return r;
}

std::size_t product(const std::vector<std::size_t>& dims, std::size_t from, std::size_t to) {
  std::size_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= dims[i];
  return p;
}

// ---- Value arithmetic of the adding kernels ----

template <class T>
inline T add_values(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return a + b;
  } else {
    // bf16, f16, f8e4m3: the sum formed in f32, rounded back once.
    return T::from_f32(a.to_f32() + b.to_f32());
  }
}

template <class T>
constexpr T zero_value() {
  if constexpr (std::is_arithmetic_v<T>) {
    return T(0);
  } else {
    return T::from_bits(0);
  }
}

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

// ---- CpuStorage entry points ----

Result<CpuStorage> CpuStorage::index_select(const CpuStorage& ids, const Layout& l,
                                            const Layout& ids_l, std::size_t dim) const {
  return visit_ids(ids, IndexSet::Select, "index-select", [&](auto ix) {
    using I = typename decltype(ix)::value_type;
    return IndexSelect<std::remove_const_t<I>>(ix, ids_l, dim).map(*this, l);
  });
}

Result<CpuStorage> CpuStorage::gather(const Layout& l, const CpuStorage& ids,
                                      const Layout& ids_l, std::size_t dim) const {
  return visit_ids(ids, IndexSet::Select, "gather", [&](auto ix) {
    using I = typename decltype(ix)::value_type;
    return Gather<std::remove_const_t<I>>(ix, ids_l, dim).map(*this, l);
  });
}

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
