// Sequences for the pipeline tests: a prompt of given tokens, a chosen number
// of layers, and the response channel kept open for the fixture's lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sequence/sequence.h"
#include "test_util.h"

namespace corrin_core::testing {

struct SeqFixture {
  std::pair<rt::Sender<Response>, rt::Receiver<Response>> ch = rt::channel<Response>(64);
  SharedGroup group{SequenceGroup(1, false, true)};
  std::vector<std::unique_ptr<Sequence>> owned;
  std::size_t next_id = 0;

  Sequence* make(std::vector<uint32_t> prompt, std::size_t layers = 2) {
    SequenceParams p;
    p.tokens = std::move(prompt);
    p.layers = layers;
    p.id = next_id++;
    p.response_sender = ch.first;
    owned.push_back(Sequence::new_waiting(
        std::move(p), unwrap(Sampler::create(1.0, 0, nullptr, {}, {}, {}, {}, -1, 1.0, 0.0, {}, {})),
        group));
    return owned.back().get();
  }
  // A prompt 1, 2, ..., n (token values equal to their position + 1).
  Sequence* make_counting(std::size_t n, std::size_t layers = 2) {
    std::vector<uint32_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<uint32_t>(i + 1);
    return make(std::move(t), layers);
  }
};

}  // namespace corrin_core::testing
