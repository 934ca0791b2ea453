// CpuStorage::cmp and CpuStorage::where_cond: the elementwise comparisons into
// byte masks, and select by mask.
//
// Both run serially on the calling thread. A comparison is one instance of the
// strided binary walk (binary_map) per pair of comparison and element type, the
// rule inlined. Select by mask zips three plain ranges when all three layouts
// are contiguous and otherwise walks the three layouts in lockstep with one
// StridedIndex each (a broadcast causal mask takes that road on every forward
// pass of a model).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessra_core/cpu/strided_map.h"
#include "tessra_core/cpu_storage.h"
#include "cpu/op.h"
#include "tessra_core/strided_index.h"

namespace tessra_core {

std::string_view to_string(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "eq";
    case CompareOp::Ne: return "ne";
    case CompareOp::Le: return "le";
    case CompareOp::Ge: return "ge";
    case CompareOp::Lt: return "lt";
    case CompareOp::Gt: return "gt";
  }
  return "unknown";
}

namespace {

// ---- Comparisons ----

// Equality, "less" and "less or equal" of two elements of one type, in the
// type's own precision. Integers by value (with their signedness), F32/F64 by
// IEEE (a NaN makes all three false), the narrow floats on their encodings.
// The other three comparisons follow: ne = !eq, gt(a, b) = lt(b, a),
// ge(a, b) = le(b, a).
template <class T>
struct ElemCmp {
  static bool eq(T a, T b) { return a == b; }
  static bool lt(T a, T b) { return a < b; }
  static bool le(T a, T b) { return a <= b; }
};

template <class T, class Order>
struct PatternCmp {
  static bool eq(T a, T b) { return Order::equal(a.bits, b.bits); }
  static bool lt(T a, T b) { return Order::less(a.bits, b.bits); }
  static bool le(T a, T b) { return Order::less(a.bits, b.bits) || Order::equal(a.bits, b.bits); }
};

template <>
struct ElemCmp<bf16> : PatternCmp<bf16, detail::Bf16Order> {};
template <>
struct ElemCmp<f16> : PatternCmp<f16, detail::F16Order> {};
template <>
struct ElemCmp<f8e4m3> : PatternCmp<f8e4m3, detail::F8E4M3Order> {};

Error too_large(const Shape& shape, std::string_view op) {
  return Error::msg(std::string(op) + ": shape " + to_string(shape) + " is too large to allocate");
}

class Cmp : public Map2U8<Cmp> {
 public:
  static constexpr std::string_view NAME = "cmp";

  explicit Cmp(CompareOp op) : op_(op) {}

  template <class T>
  Result<Vec<uint8_t>> f(std::span<const T> lhs, const Layout& lhs_l, std::span<const T> rhs,
                         const Layout& rhs_l) const {
    TRY(checked_elem_count(lhs_l.shape(), 1, NAME));
    using C = ElemCmp<T>;
    const auto run = [&](auto rule) -> Result<Vec<uint8_t>> {
      try {
        return binary_map(lhs_l, rhs_l, lhs, rhs, rule);
      } catch (const std::bad_alloc&) {
        return tl::unexpected(too_large(lhs_l.shape(), NAME));
      }
    };
    switch (op_) {
      case CompareOp::Eq: return run([](T a, T b) -> uint8_t { return C::eq(a, b); });
      case CompareOp::Ne: return run([](T a, T b) -> uint8_t { return !C::eq(a, b); });
      case CompareOp::Le: return run([](T a, T b) -> uint8_t { return C::le(a, b); });
      case CompareOp::Ge: return run([](T a, T b) -> uint8_t { return C::le(b, a); });
      case CompareOp::Lt: return run([](T a, T b) -> uint8_t { return C::lt(a, b); });
      case CompareOp::Gt: return run([](T a, T b) -> uint8_t { return C::lt(b, a); });
    }
    throw Panic("cmp: comparison kind " + std::to_string(static_cast<int>(op_)) +
                " is not one of the six");
  }

 private:
  CompareOp op_;
};

// ---- Select by mask ----

[[noreturn]] void select_out_of_bounds(std::string_view operand, std::size_t offset,
                                       std::size_t len) {
  throw Panic("where_cond: " + std::string(operand) + " offset " + std::to_string(offset) +
              " is outside its storage of " + std::to_string(len) + " elements");
}

using Range = std::pair<std::size_t, std::size_t>;

void check_range(std::string_view operand, const Range& r, std::size_t len) {
  if (r.first > r.second || r.second > len) {
    throw Panic("where_cond: " + std::string(operand) + " range [" + std::to_string(r.first) +
                ", " + std::to_string(r.second) + ") is outside its storage of " +
                std::to_string(len) + " elements");
  }
}

// All three layouts contiguous: one pass over three plain ranges.
template <class P, class T>
Vec<T> select_contiguous(std::span<const P> pred, const Range& pr, std::span<const T> on_true,
                         const Range& tr, std::span<const T> on_false, const Range& fr) {
  check_range("predicate", pr, pred.size());
  check_range("on_true", tr, on_true.size());
  check_range("on_false", fr, on_false.size());
  const std::size_t n =
      std::min({pr.second - pr.first, tr.second - tr.first, fr.second - fr.first});
  Vec<T> out(n);
  const P* p = pred.data() + pr.first;
  const T* a = on_true.data() + tr.first;
  const T* b = on_false.data() + fr.first;
  T* o = out.data();
  for (std::size_t i = 0; i < n; ++i) o[i] = p[i] != P{0} ? a[i] : b[i];
  return out;
}

// Any other layouts: the three walkers step together, predicate first; the
// walk ends with the shortest of them. Only the chosen side is read.
template <class P, class T>
Vec<T> select_strided(std::span<const P> pred, const Layout& pred_l, std::span<const T> on_true,
                      const Layout& true_l, std::span<const T> on_false, const Layout& false_l) {
  StridedIndex pi = pred_l.strided_index();
  StridedIndex ti = true_l.strided_index();
  StridedIndex fi = false_l.strided_index();
  std::size_t p = 0, t = 0, f = 0;
  const auto step = [&] { return pi.next(p) && ti.next(t) && fi.next(f); };
  const auto pick = [&]() -> T {
    if (p >= pred.size()) select_out_of_bounds("predicate", p, pred.size());
    if (pred[p] != P{0}) {
      if (t >= on_true.size()) select_out_of_bounds("on_true", t, on_true.size());
      return on_true[t];
    }
    if (f >= on_false.size()) select_out_of_bounds("on_false", f, on_false.size());
    return on_false[f];
  };
  Vec<T> out;
  if (!step()) return out;
  const T first = pick();
  out.reserve(std::min({pi.remaining(), ti.remaining(), fi.remaining()}) + 1);
  out.push_back(first);
  while (step()) out.push_back(pick());
  return out;
}

// P is the predicate read as an unsigned integer of its width (signed and
// unsigned integers of one width alias), so truth is "any bit set".
template <class P>
class WCond : public Map2<WCond<P>> {
 public:
  static constexpr std::string_view NAME = "where";

  WCond(std::span<const P> pred, const Layout& pred_l) : pred_(pred), pred_l_(pred_l) {}

  template <class T>
  Result<Vec<T>> f(std::span<const T> on_true, const Layout& true_l, std::span<const T> on_false,
                   const Layout& false_l) const {
    TRY(checked_elem_count(pred_l_.shape(), sizeof(T), "where_cond"));
    try {
      const auto pr = pred_l_.contiguous_offsets();
      const auto tr = true_l.contiguous_offsets();
      const auto fr = false_l.contiguous_offsets();
      if (pr && tr && fr) return select_contiguous(pred_, *pr, on_true, *tr, on_false, *fr);
      return select_strided(pred_, pred_l_, on_true, true_l, on_false, false_l);
    } catch (const std::bad_alloc&) {
      return tl::unexpected(too_large(pred_l_.shape(), "where_cond"));
    }
  }

 private:
  std::span<const P> pred_;
  const Layout& pred_l_;
};

template <class Stored, class P>
Result<CpuStorage> where_with(const CpuStorage& pred, const Layout& pred_l,
                              const CpuStorage& on_true, const Layout& true_l,
                              const CpuStorage& on_false, const Layout& false_l) {
  static_assert(sizeof(Stored) == sizeof(P) && std::is_unsigned_v<P>);
  const Vec<Stored>& v = *pred.get_if<Stored>();
  const std::span<const P> bits(reinterpret_cast<const P*>(v.data()), v.size());
  return WCond<P>(bits, pred_l).map(on_true, true_l, on_false, false_l);
}

}  // namespace

Result<CpuStorage> CpuStorage::cmp(CompareOp op, const CpuStorage& rhs, const Layout& lhs_l,
                                   const Layout& rhs_l) const {
  return Cmp(op).map(*this, lhs_l, rhs, rhs_l);
}

Result<CpuStorage> CpuStorage::where_cond(const Layout& layout, const CpuStorage& on_true,
                                          const Layout& on_true_l, const CpuStorage& on_false,
                                          const Layout& on_false_l) const {
  switch (dtype()) {
    case DType::U8:
      return where_with<uint8_t, uint8_t>(*this, layout, on_true, on_true_l, on_false, on_false_l);
    case DType::I16:
      return where_with<int16_t, uint16_t>(*this, layout, on_true, on_true_l, on_false,
                                           on_false_l);
    case DType::U32:
      return where_with<uint32_t, uint32_t>(*this, layout, on_true, on_true_l, on_false,
                                            on_false_l);
    case DType::I32:
      return where_with<int32_t, uint32_t>(*this, layout, on_true, on_true_l, on_false,
                                           on_false_l);
    case DType::I64:
      return where_with<int64_t, uint64_t>(*this, layout, on_true, on_true_l, on_false,
                                           on_false_l);
    default:
      // Returned as it is: this refusal carries no backtrace.
      return tl::unexpected(Error(Error::UnsupportedDTypeForOp{dtype(), "where-cond"}));
  }
}

}  // namespace tessra_core
