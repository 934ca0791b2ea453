// Helpers of the cache, scheduler and prefix-cache tests: sequences with
// chosen ids and lengths, and small key/value tensors whose values say where
// they came from.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sequence/sequence.h"
#include "test_util.h"
#include "tessra_core/tensor.h"

namespace corrin_core::testing {

using tessra_core::DType;
using tessra_core::Shape;
using tessra_core::Tensor;

struct SeqFactory {
  std::pair<rt::Sender<Response>, rt::Receiver<Response>> ch = rt::channel<Response>(16);
  SharedGroup group{SequenceGroup(1, false, true)};

  std::unique_ptr<Sequence> make(std::size_t id, std::vector<uint32_t> tokens,
                                 std::size_t layers = 2) {
    SequenceParams p;
    p.id = id;
    p.tokens = std::move(tokens);
    p.layers = layers;
    p.response_sender = ch.first;
    return Sequence::new_waiting(
        std::move(p),
        unwrap(Sampler::create(1.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, {})), group);
  }
  // A sequence of `len` tokens 1, 2, 3, ...
  std::unique_ptr<Sequence> of_len(std::size_t id, std::size_t len, std::size_t layers = 2) {
    std::vector<uint32_t> t(len);
    for (std::size_t i = 0; i < len; ++i) t[i] = static_cast<uint32_t>(i + 1);
    return make(id, std::move(t), layers);
  }
};

// A (batch, heads, n, head) F32 tensor whose element at position p of
// sequence axis holds base + p (same for every head and lane).
inline Tensor positions(std::size_t n, float base, std::size_t batch = 1, std::size_t heads = 2,
                        std::size_t head = 4) {
  tessra_core::Vec<float> v;
  v.reserve(batch * heads * n * head);
  for (std::size_t b = 0; b < batch; ++b)
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t p = 0; p < n; ++p)
        for (std::size_t d = 0; d < head; ++d) v.push_back(base + static_cast<float>(p) + 100.0f * b);
  return unwrap(Tensor::from_vec(std::move(v), Shape{batch, heads, n, head}, tessra_core::Device::cpu()));
}

// The values along the sequence axis of batch row b, head 0, lane 0, as F32.
inline std::vector<float> seq_values(const Tensor& t, std::size_t b = 0) {
  Tensor x = unwrap(unwrap(unwrap(t.to_dtype(DType::F32)).contiguous()).get(b));
  x = unwrap(x.get(0));                          // head 0 -> (n, head)
  x = unwrap(unwrap(x.narrow(1, 0, 1)).squeeze(1));  // lane 0 -> (n)
  x = unwrap(x.contiguous());
  return unwrap(x.to_vec1<float>());
}

inline std::vector<float> iota(float from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

}  // namespace corrin_core::testing
