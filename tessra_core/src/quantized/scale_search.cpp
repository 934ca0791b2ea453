#include "quantized/scale_search.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tessra_core/result.h"

namespace tessra_core {

namespace {

[[noreturn]] void broken_precondition(const char* routine, const char* what) {
  throw Panic(std::string(routine) + ": " + what);
}

inline int32_t clamp_level(float v, int32_t lo, int32_t hi) {
  return std::clamp(nearest(v), lo, hi);
}

// First value of largest magnitude, with its sign; a NaN never wins and a
// group of zeros gives magnitude 0.
struct Peak {
  float mag = 0.0f;
  float value = 0.0f;
};
inline Peak magnitude_scan(std::span<const float> x) {
  Peak p;
  for (float v : x) {
    const float a = std::fabs(v);
    if (a > p.mag) {
      p.mag = a;
      p.value = v;
    }
  }
  return p;
}

// Zero-initialised working levels of the routines that keep them private. The
// encoders pass 16 or 32 values, which fit the inline buffer; longer groups
// spill to the heap.
class LevelScratch {
 public:
  explicit LevelScratch(std::size_t n) {
    if (n <= inline_.size()) {
      std::fill_n(inline_.begin(), n, 0);
      data_ = inline_.data();
    } else {
      heap_.assign(n, 0);
      data_ = heap_.data();
    }
  }
  int32_t& operator[](std::size_t i) { return data_[i]; }

 private:
  std::array<int32_t, 32> inline_;
  std::vector<int32_t> heap_;
  int32_t* data_ = nullptr;
};

// IEEE total order key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline int64_t total_order_key(float v) {
  uint32_t u;
  static_assert(sizeof u == sizeof v);
  __builtin_memcpy(&u, &v, sizeof u);
  const uint32_t k = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
  return static_cast<int64_t>(k);
}

}  // namespace

float make_qx_quants(std::size_t n, int nmax, std::span<const float> x, std::span<uint8_t> levels,
                     int rmse_type, std::optional<std::span<const float>> weights) {
  constexpr const char* kName = "make_qx_quants";
  if (nmax < 1 || nmax > 128) broken_precondition(kName, "maximum level outside 1..128");
  if (x.size() != n || levels.size() != n) broken_precondition(kName, "values and levels must hold n entries");
  if (weights && weights->size() != n) broken_precondition(kName, "weights must hold n entries");
  if (n == 0) return 0.0f;

  const Peak peak = magnitude_scan(x);
  if (peak.mag == 0.0f) {
    std::fill(levels.begin(), levels.end(), uint8_t{0});
    return 0.0f;
  }
  const int32_t lo = -nmax;
  const int32_t hi = nmax - 1;
  float inv = -static_cast<float>(nmax) / peak.value;
  if (rmse_type == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      levels[i] = static_cast<uint8_t>(clamp_level(inv * x[i], lo, hi) + nmax);
    }
    return 1.0f / inv;
  }

  const bool square_weights = rmse_type > 0 && rmse_type % 2 == 1;
  auto weight = [&](std::size_t i) -> float {
    if (weights) return (*weights)[i];
    return square_weights ? x[i] * x[i] : 1.0f;
  };

  // First fit from the max-based scale.
  float sumlx = 0.0f;
  float suml2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t l = clamp_level(inv * x[i], lo, hi);
    levels[i] = static_cast<uint8_t>(l + nmax);
    const float w = weight(i);
    const float lf = static_cast<float>(l);
    sumlx = sumlx + (x[i] * w) * lf;
    suml2 = suml2 + (w * lf) * lf;
  }
  float scale = sumlx / suml2;
  float best = sumlx * scale;

  // Re-round with the fitted scale while that strictly improves the fit.
  for (int itry = 0; itry < 3; ++itry) {
    const float iscale = 1.0f / scale;
    bool changed = false;
    float p = 0.0f;
    float q = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = clamp_level(iscale * x[i], lo, hi);
      if (l + nmax != levels[i]) changed = true;
      const float w = weight(i);
      const float lf = static_cast<float>(l);
      p = p + (x[i] * w) * lf;
      q = q + (w * lf) * lf;
    }
    if (!changed || q == 0.0f || best * q >= p * p) break;
    // The levels are recomputed rather than buffered: the rounding is
    // deterministic, and this keeps the routine free of scratch memory.
    for (std::size_t i = 0; i < n; ++i) {
      levels[i] = static_cast<uint8_t>(clamp_level(iscale * x[i], lo, hi) + nmax);
    }
    sumlx = p;
    suml2 = q;
    scale = sumlx / suml2;
    best = sumlx * scale;
  }

  // Coordinate descent: move single levels while the fit strictly improves.
  for (int pass = 0; pass < 5; ++pass) {
    int n_changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float w = weight(i);
      const int32_t l = static_cast<int32_t>(levels[i]) - nmax;
      const float lf = static_cast<float>(l);
      float slx = sumlx - (x[i] * w) * lf;
      if (slx <= 0.0f) continue;
      float sl2 = suml2 - (w * lf) * lf;
      const int32_t c = clamp_level((x[i] * sl2) / slx, lo, hi);
      if (c == l) continue;
      const float cf = static_cast<float>(c);
      sl2 = sl2 + (w * cf) * cf;
      if (sl2 <= 0.0f) continue;
      slx = slx + (x[i] * w) * cf;
      if (slx * slx * suml2 > sumlx * sumlx * sl2) {
        levels[i] = static_cast<uint8_t>(c + nmax);
        sumlx = slx;
        suml2 = sl2;
        scale = sumlx / suml2;
        best = sumlx * scale;
        ++n_changed;
      }
    }
    if (n_changed == 0) break;
  }
  if (rmse_type < 3) return scale;

  // Grid around the max-based inverse scale (+4 is not tried).
  for (int k = -4; k <= 3; ++k) {
    if (k == 0) continue;
    const float ginv = -(0.1f * static_cast<float>(k) + static_cast<float>(nmax)) / peak.value;
    float p = 0.0f;
    float q = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = clamp_level(ginv * x[i], lo, hi);
      const float w = weight(i);
      const float lf = static_cast<float>(l);
      p = p + (x[i] * w) * lf;
      q = q + (w * lf) * lf;
    }
    if (q > 0.0f && p * p > best * q) {
      for (std::size_t i = 0; i < n; ++i) {
        levels[i] = static_cast<uint8_t>(clamp_level(ginv * x[i], lo, hi) + nmax);
      }
      scale = p / q;
      best = p * scale;
    }
  }
  return scale;
}

float make_q3_quants(std::span<const float> x, int nmax, bool do_rmse) {
  if (nmax < 1) broken_precondition("make_q3_quants", "maximum level below 1");
  const std::size_t n = x.size();
  if (n == 0) return 0.0f;
  const Peak peak = magnitude_scan(x);
  if (peak.mag == 0.0f) return 0.0f;
  const float inv = -static_cast<float>(nmax) / peak.value;
  if (!do_rmse) return 1.0f / inv;

  const int32_t lo = -nmax;
  const int32_t hi = nmax - 1;
  LevelScratch L(n);
  float sumlx = 0.0f;
  float suml2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x2 = x[i] * x[i];
    const float x3 = x[i] * x2;
    const int32_t l = clamp_level(inv * x[i], lo, hi);
    L[i] = l;
    sumlx = sumlx + static_cast<float>(l) * x3;
    suml2 = suml2 + static_cast<float>(l * l) * x2;
  }
  for (int pass = 0; pass < 5; ++pass) {
    int n_changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float x2 = x[i] * x[i];
      const float x3 = x[i] * x2;
      const int32_t l = L[i];
      float slx = sumlx - static_cast<float>(l) * x3;
      if (slx <= 0.0f) continue;
      float sl2 = suml2 - static_cast<float>(l * l) * x2;
      const int32_t c = clamp_level((x[i] * sl2) / slx, lo, hi);
      if (c == l) continue;
      sl2 = sl2 + x2 * static_cast<float>(c * c);
      if (sl2 <= 0.0f) continue;
      slx = slx + x3 * static_cast<float>(c);
      if (slx * slx * suml2 > sumlx * sumlx * sl2) {
        L[i] = c;
        sumlx = slx;
        suml2 = sl2;
        ++n_changed;
      }
    }
    if (n_changed == 0) break;
  }
  return sumlx / suml2;
}

float make_qp_quants(std::size_t n, uint8_t nmax, std::span<const float> x, std::span<uint8_t> levels,
                     std::span<const float> weights) {
  if (x.size() != n || levels.size() != n || weights.size() != n) {
    broken_precondition("make_qp_quants", "values, levels and weights must hold n entries");
  }
  if (n == 0) return 0.0f;
  float max = 0.0f;
  for (float v : x) max = std::fmax(max, v);
  if (max == 0.0f) {
    std::fill(levels.begin(), levels.end(), uint8_t{0});
    return 0.0f;
  }
  const int32_t hi = nmax;
  const float fmax_level = static_cast<float>(nmax);
  float iscale = fmax_level / max;
  const float scale0 = 1.0f / iscale;
  float best = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t l = clamp_level(iscale * x[i], 0, hi);
    levels[i] = static_cast<uint8_t>(l);
    const float diff = x[i] - scale0 * static_cast<float>(l);
    best = best + (weights[i] * diff) * diff;
  }
  static constexpr float kOffsets[8] = {-0.4f, -0.3f, -0.2f, -0.1f, 0.1f, 0.2f, 0.3f, 0.4f};
  for (float o : kOffsets) {
    const float inv_o = (o + fmax_level) / max;
    const float scale_o = 1.0f / inv_o;
    float err = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = clamp_level(inv_o * x[i], 0, hi);
      const float diff = x[i] - scale_o * static_cast<float>(l);
      err = err + (weights[i] * diff) * diff;
    }
    if (err < best) {
      best = err;
      iscale = inv_o;
    }
  }
  float sumlx = 0.0f;
  float suml2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t l = clamp_level(iscale * x[i], 0, hi);
    levels[i] = static_cast<uint8_t>(l);
    sumlx = sumlx + (x[i] * weights[i]) * static_cast<float>(l);
    suml2 = suml2 + static_cast<float>(l * l) * weights[i];
  }
  for (int pass = 0; pass < 5; ++pass) {
    int n_changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float w = weights[i];
      const int32_t l = levels[i];
      float slx = sumlx - (w * x[i]) * static_cast<float>(l);
      float sl2 = suml2 - static_cast<float>(l * l) * w;
      if (!(slx > 0.0f && sl2 > 0.0f)) continue;
      const int32_t c = clamp_level((x[i] * sl2) / slx, 0, hi);
      if (c == l) continue;
      slx = slx + (w * x[i]) * static_cast<float>(c);
      sl2 = sl2 + static_cast<float>(c * c) * w;
      if (slx * slx * suml2 > sumlx * sumlx * sl2) {
        levels[i] = static_cast<uint8_t>(c);
        sumlx = slx;
        suml2 = sl2;
        ++n_changed;
      }
    }
    if (n_changed == 0) break;
  }
  return sumlx / suml2;
}

std::pair<float, float> make_qkx1_quants(int nmax, std::size_t ntry, std::span<const float> x) {
  if (nmax < 0) broken_precondition("make_qkx1_quants", "maximum level below 0");
  if (x.empty()) broken_precondition("make_qkx1_quants", "no values");
  const std::size_t n = x.size();
  float min = x[0];
  float max = x[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (total_order_key(x[i]) < total_order_key(min)) min = x[i];
    if (total_order_key(x[i]) > total_order_key(max)) max = x[i];
  }
  if (max == min) return {0.0f, 0.0f};
  if (!(min < 0.0f)) min = 0.0f;
  const float fmax_level = static_cast<float>(nmax);
  float iscale = fmax_level / (max - min);
  float scale = 1.0f / iscale;
  if (ntry == 0) return {scale, -min};

  LevelScratch L(n);
  for (std::size_t itry = 0; itry < ntry; ++itry) {
    float sumlx = 0.0f;
    int32_t suml2 = 0;
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = clamp_level(iscale * (x[i] - min), 0, nmax);
      if (l != L[i]) {
        L[i] = l;
        changed = true;
      }
      sumlx = sumlx + (x[i] - min) * static_cast<float>(l);
      suml2 = suml2 + l * l;
    }
    scale = sumlx / static_cast<float>(suml2);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum = sum + (x[i] - scale * static_cast<float>(L[i]));
    min = sum / static_cast<float>(n);
    if (min > 0.0f) min = 0.0f;
    iscale = 1.0f / scale;
    if (!changed) break;
  }
  return {scale, -min};
}

std::pair<float, float> make_qkx3_quants(int nmax, std::span<const float> x,
                                         std::optional<std::span<const float>> weights,
                                         float rmin, float rdelta, std::size_t nstep,
                                         bool use_mad) {
  constexpr const char* kName = "make_qkx3_quants";
  constexpr std::size_t kMaxValues = 32;
  if (nmax < 0) broken_precondition(kName, "maximum level below 0");
  if (x.empty() || x.size() > kMaxValues) broken_precondition(kName, "needs 1 to 32 values");
  if (weights && weights->size() < x.size()) broken_precondition(kName, "fewer weights than values");
  const std::size_t n = x.size();
  auto weight = [&](std::size_t i) -> float { return weights ? (*weights)[i] : x[i] * x[i]; };
  auto error_of = [use_mad](float d) -> float { return use_mad ? std::fabs(d) : d * d; };

  float min = x[0];
  float max = x[0];
  float sum_w = weight(0);
  float sum_x = x[0] * sum_w;
  for (std::size_t i = 1; i < n; ++i) {
    if (x[i] < min) min = x[i];
    if (x[i] > max) max = x[i];
    const float w = weight(i);
    sum_w = sum_w + w;
    sum_x = sum_x + x[i] * w;
  }
  if (min > 0.0f) min = 0.0f;
  if (max <= min) return {0.0f, -min};

  const float fmax_level = static_cast<float>(nmax);
  const float iscale = fmax_level / (max - min);
  float scale = 1.0f / iscale;
  float best = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t l = clamp_level((x[i] - min) * iscale, 0, nmax);
    const float diff = static_cast<float>(l) * scale + min - x[i];
    best = best + weight(i) * error_of(diff);
  }
  if (nstep == 0) return {scale, -min};

  std::array<int32_t, kMaxValues> Laux{};
  for (std::size_t k = 0; k <= nstep; ++k) {
    const float inv_k = ((static_cast<float>(k) * rdelta + rmin) + fmax_level) / (max - min);
    float sum_l = 0.0f;
    float sum_l2 = 0.0f;
    float sum_xl = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = clamp_level((x[i] - min) * inv_k, 0, nmax);
      Laux[i] = l;
      const float w = weight(i);
      const float lf = static_cast<float>(l);
      sum_l = sum_l + lf * w;
      sum_l2 = sum_l2 + w * static_cast<float>(l * l);
      sum_xl = sum_xl + x[i] * (lf * w);
    }
    const float D = sum_w * sum_l2 - sum_l * sum_l;
    if (D <= 0.0f) continue;
    float this_scale = (sum_w * sum_xl - sum_l * sum_x) / D;
    float this_min = (sum_x * sum_l2 - sum_l * sum_xl) / D;
    if (this_min > 0.0f) {
      this_scale = sum_xl / sum_l2;
      this_min = 0.0f;
    }
    float err = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float diff = static_cast<float>(Laux[i]) * this_scale + this_min - x[i];
      err = err + weight(i) * error_of(diff);
    }
    if (err < best) {
      best = err;
      scale = this_scale;
      min = this_min;
    }
  }
  return {scale, -min};
}

}  // namespace tessra_core
