// Small helpers shared by the quantization package's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "tessra_core/shape.h"
#include "tessra_core/tensor.h"

namespace corrin_quant::testing {

using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Shape;
using tessra_core::Tensor;
using tessra_core::Vec;

// The error of a failed result, looking through a backtrace layer.
template <class R>
const Error& err(const R& r) {
  const Error* cur = &r.error();
  while (const auto* w = cur->get_if<Error::WithBacktrace>()) cur = &w->inner;
  return *cur;
}

// Unwraps a result; an error fails the test and aborts it with an exception.
template <class T>
T ok(tessra_core::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    throw std::runtime_error("test aborted: " + r.error().message());
  }
  return std::move(*r);
}
inline void ok(tessra_core::Result<void> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    throw std::runtime_error("test aborted: " + r.error().message());
  }
}

// Deterministic values in [-1, 1) (a small linear congruential generator), so
// failures reproduce.
inline std::vector<float> pseudo_random(std::size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return v;
}

inline Tensor tensor(const std::vector<float>& v, const Shape& shape) {
  return ok(Tensor::from_vec<float>(Vec<float>(v.begin(), v.end()), shape, Device::cpu()));
}

// Every element in row-major order as f32.
inline std::vector<float> values(const Tensor& t) {
  const Tensor flat = ok(ok(t.flatten_all()).to_dtype(DType::F32));
  return ok(flat.to_vec1<float>());
}

// y[r, o] = sum_i x[r, i] * w[o, i] (+ b[o]) over the rows of x, in double.
inline std::vector<double> reference_product(const std::vector<float>& x,
                                             const std::vector<float>& w,
                                             const std::vector<float>* b, std::size_t rows,
                                             std::size_t out, std::size_t in) {
  std::vector<double> y(rows * out);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      double acc = b ? (*b)[o] : 0.0;
      for (std::size_t i = 0; i < in; ++i) acc += double(x[r * in + i]) * w[o * in + i];
      y[r * out + o] = acc;
    }
  }
  return y;
}

}  // namespace corrin_quant::testing
