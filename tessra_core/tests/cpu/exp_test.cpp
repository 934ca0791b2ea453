// The vectorised f32 exp and silu runs must carry the C library's bits for
// every input, on every road the processor offers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "cpu/simd/exp_simd.h"
#include "tessra_core/cpu/cpu_features.h"
#include "cpu/op.h"

namespace tessra_core {
namespace {

using RunFn = void (*)(const float*, float*, std::size_t);

struct Road {
  const char* name;
  RunFn exp;
  RunFn silu;
  bool available;
};

std::vector<Road> roads() {
  const CpuFeatures& f = cpu_features_cell();
  return {
      {"avx2", avx2::exp_f32, avx2::silu_f32, f.avx2 && f.fma},
      {"avx512", avx512::exp_f32, avx512::silu_f32, f.avx512f && f.avx512bw && f.avx512vl},
  };
}

// Specials, the range edges, and every 509th bit pattern (an odd stride, so
// every exponent and many mantissa endings are visited), in a run whose
// length is not a multiple of any vector width.
std::vector<float> inputs() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f,    -0.0f,     1.0f,      -1.0f,     inf,       -inf,
                          std::numeric_limits<float>::quiet_NaN(),  -87.0f,    88.0f,
                          -87.00001f, 88.00001f, 88.72283f, 88.72284f, -103.97208f, -104.0f,
                          1e-30f,  -1e-30f,   0.5f,      -0.5f,     std::numeric_limits<float>::denorm_min()};
  for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 509) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
  v.push_back(3.0f);
  return v;
}

bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(CpuExp, VectorRoadsGiveTheLibraryBits) {
  const std::vector<float> xs = inputs();
  std::vector<float> want_exp(xs.size()), want_silu(xs.size()), got(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    want_exp[i] = std::exp(xs[i]);
    want_silu[i] = Silu::f32(xs[i]);
  }
  for (const Road& road : roads()) {
    if (!road.available) continue;
    SCOPED_TRACE(road.name);
    for (auto [fn, want, what] : {std::tuple{road.exp, &want_exp, "exp"}, std::tuple{road.silu, &want_silu, "silu"}}) {
      fn(xs.data(), got.data(), xs.size());
      std::size_t bad = 0;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (!same_bits(got[i], (*want)[i]) && bad++ < 5) {
          ADD_FAILURE() << what << "(" << xs[i] << "): got " << got[i] << ", library " << (*want)[i];
        }
      }
      EXPECT_EQ(bad, 0u) << what;
    }
  }
}

TEST(CpuExp, SliceFormsMatchScalarFormsOnEveryLength) {
  // The dispatching slice forms, on runs shorter than, equal to and just over
  // the vector widths, and through a misaligned start.
  std::vector<float> xs;
  for (int i = 0; i < 70; ++i) xs.push_back(static_cast<float>(i * 37 % 101 - 50) / 7.0f);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 69u}) {
    std::vector<float> got(n + 1);
    const std::span<const float> in(xs.data() + 1, n);
    Exp::f32_vec(in, std::span<float>(got.data(), n));
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(got[i], Exp::f32(in[i]))) << n << " " << i;
    Silu::f32_vec(in, std::span<float>(got.data(), n));
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(got[i], Silu::f32(in[i]))) << n << " " << i;
  }
}

}  // namespace
}  // namespace tessra_core
