#include "layers/masker.h"

#include <limits>
#include <string>

namespace corrin_core {
namespace {

using tessra_core::Error;
using tessra_core::Shape;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

template <class T>
Result<Tensor> masked_fill_impl(const Tensor& t, const Tensor& mask, T value) {
  Tensor fill = TRY(Tensor::full(value, t.shape(), t.device()));
  fill = TRY(fill.to_dtype(t.dtype()));
  Tensor m = TRY(mask.broadcast_as(t.shape()));
  return m.where_cond(fill, t);
}

// The (rows, cols) additive mask of a byte mask (1 = masked): 0 and -inf as
// f32 on the host, one copy to the device, then one conversion. This gives the
// same values as filling a broadcast zero through the mask, without a strided
// select over the whole matrix.
Result<Tensor> fill_from_byte_mask(std::span<const uint8_t> bytes, std::size_t rows,
                                   std::size_t cols, DType dtype, tessra_core::Device device) {
  std::vector<float> values(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) values[i] = bytes[i] ? kNegInf : 0.0f;
  Tensor mask = TRY(Tensor::from_slice(std::span<const float>(values), Shape{rows, cols}, device));
  return mask.to_dtype(dtype);
}

}  // namespace

Result<std::size_t> KvPairsPastLen::get_past_kv_len() const {
  if (layers_.empty() || !layers_.front()) return std::size_t{0};
  const Tensor& k = layers_.front()->first;
  return TRY(k.dim(2));
}

Result<std::size_t> SeqOffsetsPastLen::get_past_kv_len() const {
  if (offsets_.empty()) return std::size_t{0};
  for (std::size_t i = 1; i < offsets_.size(); ++i)
    if (offsets_[i - 1] != offsets_[i]) return std::size_t{0};
  return offsets_.front();
}

Result<AttentionMask> CausalMasker::make_causal_mask(const Tensor& input_ids,
                                                     const PastKvLenCache& cache, DType dtype,
                                                     std::optional<std::size_t> sliding_window) {
  std::size_t past = TRY(cache.get_past_kv_len());
  auto [batch, len] = TRY(input_ids.dims2());
  (void)batch;
  if (len == 1) return AttentionMask::none();
  const std::size_t cols = past + len;
  if (!sliding_window) {
    std::vector<uint8_t> bytes(len * cols);
    for (std::size_t i = 0; i < len; ++i)
      for (std::size_t j = 0; j < cols; ++j) bytes[i * cols + j] = j > past + i ? 1 : 0;
    Tensor mask = TRY(fill_from_byte_mask(bytes, len, cols, dtype, input_ids.device()));
    return AttentionMask::custom(std::move(mask));
  }
  const std::size_t w = *sliding_window;
  std::vector<float> values(len * cols);
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t p = past + i;
    for (std::size_t j = 0; j < cols; ++j) {
      // Visible: not after the query, and within the last w positions (p - w
      // exclusive); a query below w sees everything before it.
      bool visible = j <= p && (p < w || j > p - w);
      values[i * cols + j] = visible ? 0.0f : kNegInf;
    }
  }
  Tensor mask = TRY(Tensor::from_slice(std::span<const float>(values), Shape{len, cols},
                                       input_ids.device()));
  mask = TRY(mask.to_dtype(dtype));
  return AttentionMask::custom(std::move(mask));
}

Result<std::optional<Tensor>> CausalMasker::make_chunked_mask_matrix(const Tensor& input_ids,
                                                                     std::size_t chunk_size,
                                                                     const PastKvLenCache& cache,
                                                                     DType dtype) {
  std::size_t past = TRY(cache.get_past_kv_len());
  auto [batch, len] = TRY(input_ids.dims2());
  (void)batch;
  if (len == 1) return std::optional<Tensor>();
  if (chunk_size == 0) return tl::unexpected(Error::msg("chunked attention mask needs a chunk size of at least 1"));
  const std::size_t cols = past + len;
  std::vector<uint8_t> bytes(len * cols, 0);
  for (std::size_t i = 0; i < len; ++i)
    for (std::size_t j = past; j < cols; ++j) {
      std::size_t k = j - past;
      bytes[i * cols + j] = (k > i || i / chunk_size != k / chunk_size) ? 1 : 0;
    }
  Tensor mask = TRY(fill_from_byte_mask(bytes, len, cols, dtype, input_ids.device()));
  return std::optional<Tensor>(std::move(mask));
}

Result<Tensor> CausalMasker::expand_mask(const Tensor& mask, DType dtype,
                                         std::optional<std::size_t> target_len) {
  auto [b, s] = TRY(mask.dims2());
  const std::size_t t = target_len.value_or(s);
  Tensor expanded = TRY(mask.unsqueeze(1));
  expanded = TRY(expanded.unsqueeze(1));
  expanded = TRY(expanded.broadcast_as(Shape{b, 1, t, s}));
  expanded = TRY(expanded.to_dtype(dtype));
  Tensor inverted = TRY(expanded.neg());
  inverted = TRY(inverted.affine(1.0, 1.0));
  Tensor as_bytes = TRY(inverted.to_dtype(DType::U8));
  return masked_fill(inverted, as_bytes, std::numeric_limits<float>::lowest());
}

Result<Tensor> CausalMasker::apply_mask_one_and_zero(const std::optional<Tensor>& mask,
                                                     Tensor scores, const Tensor& fill) {
  if (!mask) return scores;
  Tensor m = TRY(mask->broadcast_as(scores.shape()));
  Tensor f = TRY(fill.to_device(scores.device()));
  f = TRY(f.to_dtype(scores.dtype()));
  f = TRY(f.broadcast_as(scores.shape()));
  return m.where_cond(f, scores);
}

Result<Tensor> BidirectionalMasker::make_swa_mask(const Tensor& input_ids, std::size_t window,
                                                  DType dtype) {
  auto [batch, len] = TRY(input_ids.dims2());
  (void)batch;
  std::vector<float> values(len * len);
  for (std::size_t i = 0; i < len; ++i)
    for (std::size_t j = 0; j < len; ++j) {
      std::size_t dist = i > j ? i - j : j - i;
      values[i * len + j] = dist < window ? 0.0f : kNegInf;
    }
  Tensor mask = TRY(Tensor::from_slice(std::span<const float>(values), Shape{len, len},
                                       input_ids.device()));
  return mask.to_dtype(dtype);
}

Result<Tensor> masked_fill(const Tensor& t, const Tensor& mask, double value) {
  return masked_fill_impl(t, mask, value);
}
Result<Tensor> masked_fill(const Tensor& t, const Tensor& mask, float value) {
  return masked_fill_impl(t, mask, value);
}
Result<Tensor> masked_fill(const Tensor& t, const Tensor& mask, int64_t value) {
  return masked_fill_impl(t, mask, value);
}

}  // namespace corrin_core
