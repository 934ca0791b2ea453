#include "kv_cache/single_cache.h"

#include <vector>

#include <fmt/format.h>

namespace corrin_core {

namespace {

using tessra_core::Error;
using tessra_core::Shape;

// src's shape with `len` positions along dim.
Shape resized(const Tensor& src, std::size_t dim, std::size_t len) {
  std::vector<std::size_t> dims = src.dims();
  dims[dim] = len;
  return Shape(std::move(dims));
}

}  // namespace

Result<void> SingleCache::append(const Tensor& src) {
  const std::size_t n = TRY(src.dim(dim));
  if (!buffer) buffer = TRY(Tensor::zeros(resized(src, dim, capacity), src.dtype(), src.device()));
  if (current_seq_len + n > capacity) {
    const std::size_t excess = current_seq_len + n - capacity;
    const std::size_t steps = (excess + kKvCacheGrowStep - 1) / kKvCacheGrowStep;
    const std::size_t grown = capacity + steps * kKvCacheGrowStep;
    if (grown > max_seq_len)
      return tl::unexpected(Error::msg(fmt::format(
          "kv-cache: requested capacity ({}) above max seq len ({})", grown, max_seq_len)));
    Tensor next = TRY(Tensor::zeros(resized(src, dim, grown), src.dtype(), src.device()));
    TRY(next.slice_set(*buffer, dim, 0));
    buffer = std::move(next);
    capacity = grown;
  }
  TRY(buffer->slice_set(src, dim, current_seq_len));
  current_seq_len += n;
  return {};
}

Result<std::optional<Tensor>> SingleCache::current_data() const {
  if (!buffer) return std::optional<Tensor>();
  return std::optional<Tensor>(TRY(buffer->narrow(dim, 0, current_seq_len)));
}

Result<void> SingleCache::try_set_len(std::size_t len) const {
  if (capacity < len)
    return tl::unexpected(Error::msg(fmt::format(
        "kv-cache: requested length ({}) exceeds current capacity ({})", len, capacity)));
  return {};
}

Result<void> SingleCache::set_len(std::size_t len) {
  TRY(try_set_len(len));
  current_seq_len = len;
  return {};
}

void SingleCache::reset() {
  current_seq_len = 0;
  buffer.reset();
}

}  // namespace corrin_core
