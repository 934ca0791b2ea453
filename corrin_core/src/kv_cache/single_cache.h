// One of the keys or values of a growable layer cache: the whole history in a
// buffer that grows in steps of 512 positions, written in place.
#pragma once

#include <cstddef>
#include <optional>

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

using tessra_core::Result;
using tessra_core::Tensor;

// Buffers grow by whole multiples of this many positions.
inline constexpr std::size_t kKvCacheGrowStep = 512;

struct SingleCache {
  std::optional<Tensor> buffer;  // absent until the first append
  std::size_t dim = 2;           // the sequence axis
  std::size_t current_seq_len = 0;
  std::size_t capacity = kKvCacheGrowStep;  // buffer length along dim; survives reset
  std::size_t max_seq_len = 0;              // bound for capacity when it grows

  static SingleCache new_(std::size_t dim, std::size_t max_seq_len,
                            std::size_t capacity = kKvCacheGrowStep) {
    return SingleCache{std::nullopt, dim, 0, capacity, max_seq_len};
  }

  // Writes src (contiguous, same shape but along dim) after the valid
  // positions, growing the buffer first when it is full. A failed growth
  // leaves buffer and length as they were.
  [[nodiscard]] Result<void> append(const Tensor& src);
  // Whether append_narrowed takes src: a contiguous CPU f32 src of the
  // buffer's rank and sizes (but along dim), an f16 CPU buffer already made,
  // and room for src's positions.
  bool can_append_narrowed(const Tensor& src) const;
  // append for such a src: its values rounded to f16 (as to_dtype rounds
  // them) straight into the buffer after the valid positions. Requires
  // can_append_narrowed(src).
  void append_narrowed(const Tensor& src);
  // The first current_seq_len positions of the buffer (a view); absent
  // without a buffer.
  [[nodiscard]] Result<std::optional<Tensor>> current_data() const;
  // Fails when len exceeds capacity; may expose positions past the old length.
  [[nodiscard]] Result<void> set_len(std::size_t len);
  [[nodiscard]] Result<void> try_set_len(std::size_t len) const;
  // Length 0, buffer dropped, capacity kept.
  void reset();
};

}  // namespace corrin_core
