// Helpers shared by the engine package's tests: result unwrapping and small
// tensor builders.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "tessra_core/error.h"
#include "tessra_core/half.h"
#include "tessra_core/tensor.h"

namespace corrin_test {

using tessra_core::Tensor;

// The value of a result; a failed result fails the test with the error's
// text and throws to leave the test body.
template <class T>
T unwrap(tl::expected<T, tessra_core::Error> r, const char* what = "result") {
  if (!r) {
    ADD_FAILURE() << what << " failed: " << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(*r);
}

inline std::vector<float> random_values(std::size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// An F32 tensor of `dims` holding `values` (row-major).
inline Tensor f32_tensor(const std::vector<float>& values, std::vector<std::size_t> dims) {
  return unwrap(Tensor::from_slice<float>(std::span<const float>(values),
                                          tessra_core::Shape(std::move(dims)),
                                          tessra_core::Device::cpu()));
}

// The tensor's elements as f32, row-major.
inline std::vector<float> to_f32_values(const Tensor& t) {
  const Tensor f = unwrap(unwrap(t.to_dtype(tessra_core::DType::F32)).flatten_all());
  return unwrap(f.to_vec1<float>());
}

// Values rounded to the element type and back, so a reference sees exactly
// what a kernel reads.
inline std::vector<float> round_to(tessra_core::DType dt, std::vector<float> v) {
  for (auto& x : v) {
    if (dt == tessra_core::DType::F16) x = tessra_core::f16::from_f32(x).to_f32();
    if (dt == tessra_core::DType::BF16) x = tessra_core::bf16::from_f32(x).to_f32();
  }
  return v;
}

}  // namespace corrin_test
