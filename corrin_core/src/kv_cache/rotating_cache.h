// One of the keys or values of a sliding-window layer cache: keeps the most
// recent `max_seq_len` (window) positions, with up to 512 positions of slack
// so that the window is moved to the front of the buffer only about once
// every 512 appended positions.
#pragma once

#include <cstddef>
#include <optional>

#include "kv_cache/single_cache.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

struct RotatingCache {
  std::optional<Tensor> buffer;
  std::size_t dim = 2;
  std::size_t current_seq_len = 0;  // positions appended since creation or reset
  std::size_t max_seq_len = 0;      // the window
  std::size_t capacity = 0;         // min(window, 512) at first, at most window + 512
  std::size_t write_pos = 0;        // where the retained positions end
  std::optional<Tensor> last_output;

  static RotatingCache new_(std::size_t dim, std::size_t window);

  // Appends src and returns what to attend over: the retained window, or for
  // a chunk of several positions that overflows the window, the retained
  // positions followed by the whole chunk.
  [[nodiscard]] Result<Tensor> append(const Tensor& src);
  // The retained positions: min(window, current_seq_len) ending at write_pos.
  [[nodiscard]] Result<std::optional<Tensor>> current_data() const;
  // Only shortening is possible, and only while nothing has left the window.
  [[nodiscard]] Result<void> try_set_len(std::size_t len) const;
  [[nodiscard]] Result<void> set_len(std::size_t len);
  void reset();
};

}  // namespace corrin_core
