#include "kv_cache/rotating_cache.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace corrin_core {

namespace {

using tessra_core::Error;
using tessra_core::Shape;

Shape resized(const Tensor& src, std::size_t dim, std::size_t len) {
  std::vector<std::size_t> dims = src.dims();
  dims[dim] = len;
  return Shape(std::move(dims));
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

RotatingCache RotatingCache::new_(std::size_t dim, std::size_t window) {
  RotatingCache c;
  c.dim = dim;
  c.max_seq_len = window;
  c.capacity = std::min(window, kKvCacheGrowStep);
  return c;
}

Result<std::optional<Tensor>> RotatingCache::current_data() const {
  if (!buffer) return std::optional<Tensor>();
  const std::size_t retained = std::min(max_seq_len, current_seq_len);
  return std::optional<Tensor>(TRY(buffer->narrow(dim, write_pos - retained, retained)));
}

Result<Tensor> RotatingCache::append(const Tensor& src) {
  const std::size_t w = max_seq_len;
  const std::size_t n = TRY(src.dim(dim));
  const Tensor chunk = TRY(src.contiguous());
  if (!buffer) buffer = TRY(Tensor::zeros(resized(src, dim, capacity), src.dtype(), src.device()));

  const std::size_t r = std::min(current_seq_len, w);
  // A chunk of several positions that overflows the window attends over the
  // retained positions and the whole chunk; the mask picks per position.
  std::optional<Tensor> fixed;
  if (n >= 2 && n + r > w) {
    if (r > 0) {
      const Tensor kept = TRY(TRY(buffer->narrow(dim, write_pos - r, r)).contiguous());
      fixed = TRY(Tensor::cat({kept, chunk}, dim));
    } else {
      fixed = chunk;
    }
  }

  if (n >= w) {
    if (capacity < w) {
      buffer = TRY(Tensor::zeros(resized(src, dim, w), src.dtype(), src.device()));
      capacity = w;
    }
    const Tensor tail = TRY(TRY(chunk.narrow(dim, n - w, w)).contiguous());
    TRY(buffer->slice_set(tail, dim, 0));
    write_pos = w;
  } else if (write_pos + n <= capacity) {
    TRY(buffer->slice_set(chunk, dim, write_pos));
    write_pos += n;
  } else {
    const std::size_t keep = std::min(w - n, r);
    if (capacity < w + kKvCacheGrowStep) {
      const std::size_t steps =
          std::max(ceil_div(n + keep, kKvCacheGrowStep), capacity / kKvCacheGrowStep + 1);
      const std::size_t grown = std::min(w + kKvCacheGrowStep, kKvCacheGrowStep * steps);
      Tensor next = TRY(Tensor::zeros(resized(src, dim, grown), src.dtype(), src.device()));
      if (keep > 0) {
        const Tensor kept = TRY(TRY(buffer->narrow(dim, write_pos - keep, keep)).contiguous());
        TRY(next.slice_set(kept, dim, 0));
      }
      buffer = std::move(next);
      capacity = grown;
    } else if (keep > 0) {
      // A buffer cannot be written from a view of itself: copy first.
      const Tensor kept = TRY(TRY(TRY(buffer->narrow(dim, write_pos - keep, keep)).contiguous()).copy());
      TRY(buffer->slice_set(kept, dim, 0));
    }
    write_pos = keep;
    TRY(buffer->slice_set(chunk, dim, write_pos));
    write_pos += n;
  }
  current_seq_len += n;

  Tensor out = fixed ? *fixed : TRY(buffer->narrow(dim, write_pos - std::min(w, current_seq_len),
                                                   std::min(w, current_seq_len)));
  last_output = out;
  return out;
}

Result<void> RotatingCache::try_set_len(std::size_t len) const {
  if (len > current_seq_len)
    return tl::unexpected(Error::msg(fmt::format(
        "Sliding KV cache cannot extend via set_len (current {}, requested {})", current_seq_len,
        len)));
  if (len < current_seq_len && current_seq_len > max_seq_len)
    return tl::unexpected(Error::msg(
        fmt::format("Sliding KV cache cannot roll back after truncation (current_seq_len {} > "
                    "max_seq_len {}, requested len {})",
                    current_seq_len, max_seq_len, len)));
  return {};
}

Result<void> RotatingCache::set_len(std::size_t len) {
  TRY(try_set_len(len));
  if (len < current_seq_len) write_pos -= current_seq_len - len;
  current_seq_len = len;
  last_output.reset();
  return {};
}

void RotatingCache::reset() {
  current_seq_len = 0;
  buffer.reset();
  write_pos = 0;
  last_output.reset();
}

}  // namespace corrin_core
