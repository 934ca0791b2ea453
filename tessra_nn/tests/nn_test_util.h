// Small helpers shared by the network package's tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"
#include "unwrap.h"

namespace tessra_nn::testing {

using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

// The error of a failed result, looking through a backtrace layer (present
// when TESSRA_BACKTRACE is set).
template <class R>
const Error& err(const R& r) {
  const Error* cur = &r.error();
  while (const auto* w = cur->get_if<Error::WithBacktrace>()) cur = &w->inner;
  return *cur;
}

using tessra_core::ok;

template <class T = float>
Tensor tensor(const std::vector<T>& v, const Shape& shape, bool is_variable = false) {
  return ok(Tensor::from_vec_impl<T>(Vec<T>(v.begin(), v.end()), shape, Device::cpu(),
                                     is_variable));
}

// Every element in row-major order, widened to f64.
inline std::vector<double> values(const Tensor& t) {
  const Tensor flat = ok(t.flatten_all());
  const Tensor wide = ok(flat.to_dtype(DType::F64));
  return ok(wide.to_vec1<double>());
}

// Elementwise |a - b| <= atol + rtol * |b|, NaN matching NaN.
inline void expect_close(const std::vector<double>& a, const std::vector<double>& b, double atol,
                         double rtol = 0.0) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(b[i])) {
      EXPECT_TRUE(std::isnan(a[i])) << "at " << i << ": " << a[i];
      continue;
    }
    EXPECT_NEAR(a[i], b[i], atol + rtol * std::fabs(b[i])) << "at " << i;
  }
}

// Deterministic pseudo-random values in [lo, hi).
inline std::vector<float> pseudo_random(std::size_t n, float lo, float hi, uint32_t seed = 1) {
  std::vector<float> out(n);
  uint32_t s = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    out[i] = lo + (hi - lo) * static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
  }
  return out;
}

}  // namespace tessra_nn::testing
