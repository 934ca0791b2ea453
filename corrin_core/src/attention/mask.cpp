#include "attention/mask.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "tessra_core/result.h"

namespace corrin_core::attention::cpu {
namespace {

std::size_t clampi(std::size_t x, std::size_t e) { return x < e ? x : e - 1; }

std::size_t sat_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

bool is_neg_inf(float v) { return v == -std::numeric_limits<float>::infinity(); }

}  // namespace

std::optional<std::size_t> mask_offset(std::span<const std::size_t> s, std::size_t B,
                                       std::size_t H, std::size_t b, std::size_t h,
                                       std::size_t row, std::size_t col) {
  const std::size_t n = s.size();
  const std::size_t BH = sat_mul(B, H);
  switch (n) {
    case 0:
      return 0;
    case 1:
      if (s[0] == 0) return std::nullopt;
      return clampi(col, s[0]);
    case 2:
      if (s[0] == 0 || s[1] == 0) return std::nullopt;
      return clampi(row, s[0]) * s[1] + clampi(col, s[1]);
    case 3: {
      const std::size_t p = s[0], rows = s[1], cols = s[2];
      if (p == 0 || rows == 0 || cols == 0) return std::nullopt;
      std::size_t plane = 0;
      if (p == B || p == 1) plane = clampi(b, p);
      else if (p == H) plane = clampi(h, H);
      else if (p == BH) plane = clampi(b * H + h, p);
      return (plane * rows + clampi(row, rows)) * cols + clampi(col, cols);
    }
    case 4: {
      const std::size_t p0 = s[0], p1 = s[1], rows = s[2], cols = s[3];
      if (p0 == 0 || p1 == 0 || rows == 0 || cols == 0) return std::nullopt;
      std::size_t i0 = 0, i1 = 0;
      if (p0 == 1) i0 = 0;
      else if (p0 == B) i0 = clampi(b, B);
      else if (p0 == BH) i0 = clampi(b * H + h, p0);
      else i0 = clampi(b, p0);
      if (p1 == 1) i1 = 0;
      else if (p1 == H) i1 = clampi(h, H);
      else if (p1 == B) i1 = clampi(b, B);
      else i1 = clampi(h, p1);
      return ((i0 * p1 + i1) * rows + clampi(row, rows)) * cols + clampi(col, cols);
    }
    default: {
      const std::size_t rows = s[n - 2], cols = s[n - 1];
      std::size_t P = 1;
      for (std::size_t i = 0; i + 2 < n; ++i) P *= s[i];
      if (P == 0 || rows == 0 || cols == 0) return std::nullopt;
      const std::size_t plane = std::min(b * H + h, P - 1);
      return (plane * rows + clampi(row, rows)) * cols + clampi(col, cols);
    }
  }
}

MaskRowClass classify_mask_row(std::span<const float> row, uint64_t diag) {
  const std::size_t n = row.size();
  if (diag >= n) return MaskRowClass::general();
  std::size_t p = diag;
  if (is_neg_inf(row[p])) {
    p = 0;
    while (p < n && is_neg_inf(row[p])) ++p;
    if (p == n) return MaskRowClass::span(n, n);
  }
  if (row[p] != 0.0f) return MaskRowClass::general();  // NaN too
  std::size_t lo = 0, hi = p;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (is_neg_inf(row[mid])) lo = mid + 1;
    else hi = mid;
  }
  const std::size_t s = lo;
  lo = p + 1;
  hi = n;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (is_neg_inf(row[mid])) hi = mid;
    else lo = mid + 1;
  }
  const std::size_t e = lo;
  // The searches only proposed the bounds; the exact bit patterns decide.
  for (std::size_t i = 0; i < s; ++i)
    if (std::bit_cast<uint32_t>(row[i]) != 0xFF800000u) return MaskRowClass::general();
  for (std::size_t i = s; i < e; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(row[i]);
    if (bits != 0u && bits != 0x80000000u) return MaskRowClass::general();
  }
  for (std::size_t i = e; i < n; ++i)
    if (std::bit_cast<uint32_t>(row[i]) != 0xFF800000u) return MaskRowClass::general();
  return MaskRowClass::span(s, e);
}

MaskClassCache::MaskClassCache(std::size_t rows) : rows_(rows), cells_(new Cell[rows]) {}

MaskRowClass MaskClassCache::classify(std::size_t i, std::span<const float> row, uint64_t diag) {
  if (i >= rows_) throw tessra_core::Panic("mask class cache index out of range");
  Cell& c = cells_[i];
  std::call_once(c.once, [&] { c.cls = classify_mask_row(row, diag); });
  return c.cls;
}

}  // namespace corrin_core::attention::cpu
