#include "kv_cache/single_cache.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "attention/avx.h"

#include "tessra_core/cpu_storage.h"
#include "tessra_core/half.h"

namespace corrin_core {

namespace {

using tessra_core::DType;
using tessra_core::Error;
using tessra_core::f16;
using tessra_core::Shape;

// src's shape with `len` positions along dim.
Shape resized(const Tensor& src, std::size_t dim, std::size_t len) {
  std::vector<std::size_t> dims = src.dims();
  dims[dim] = len;
  return Shape(std::move(dims));
}

// Rows of every head that append_narrowed asks the memory for.
constexpr std::size_t kPrefetchRows = 8;

}  // namespace

bool SingleCache::can_append_narrowed(const Tensor& src) const {
  if (!buffer || buffer->dtype() != DType::F16 || !buffer->device().is_cpu() ||
      !buffer->is_contiguous() || src.dtype() != DType::F32 || !src.device().is_cpu() ||
      !src.is_contiguous())
    return false;
  const auto& sd = src.dims();
  const auto& bd = buffer->dims();
  if (sd.size() != bd.size() || dim >= sd.size() || bd[dim] != capacity) return false;
  for (std::size_t i = 0; i < sd.size(); ++i)
    if (i != dim && sd[i] != bd[i]) return false;
  return current_seq_len + sd[dim] <= capacity;
}

void SingleCache::append_narrowed(const Tensor& src) {
  const auto& sd = src.dims();
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < dim; ++i) outer *= sd[i];
  for (std::size_t i = dim + 1; i < sd.size(); ++i) inner *= sd[i];
  const std::size_t n = sd[dim];
  {
    // Distinct storages (their element types differ): no lock order to keep.
    const tessra_core::StorageReadGuard from = src.storage();
    const tessra_core::StorageWriteGuard to = buffer->storage_mut();
    const float* s = from->get_if<tessra_core::CpuStorage>()->get_if<float>()->data() +
                     src.layout().start_offset();
    f16* d = to->get_if<tessra_core::CpuStorage>()->get_if<f16>()->data() +
             buffer->layout().start_offset();
    const auto narrow = attention::cpu::simd_ops().scale_narrow_f16;
    for (std::size_t o = 0; o < outer; ++o)
      // Rounded to nearest, ties to even, as the tensor library's conversion
      // rounds (a product by 1 is exact).
      narrow(d + (o * capacity + current_seq_len) * inner, s + o * n * inner, 1.0f, n * inner);
    // The attention over this buffer comes next, and a step's other work has
    // pushed the buffer out of the caches since the last: its first rows are
    // requested now, while the rest of the append runs.
    const std::size_t head_bytes = std::min(current_seq_len, kPrefetchRows) * inner * sizeof(f16);
    for (std::size_t o = 0; o < outer; ++o) {
      const char* p = reinterpret_cast<const char*>(d + o * capacity * inner);
      for (std::size_t b = 0; b < head_bytes; b += 64) __builtin_prefetch(p + b, 0, 3);
    }
  }
  current_seq_len += n;
}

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
