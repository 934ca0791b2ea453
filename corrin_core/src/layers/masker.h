// Additive attention masks for the forward passes of the model families: 0
// keeps a key position, negative infinity removes it. The causal and chunked
// masks are (query length, past length + query length) matrices shared by every
// sequence of the batch and every head; the attention layer broadcasts them.
// All builders are stateless and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core {

using tessra_core::DType;
using tessra_core::Result;
using tessra_core::Tensor;

// The mask of one forward step as the attention layer receives it.
class AttentionMask {
 public:
  enum class Kind : uint8_t { None, Causal, Custom };

  static AttentionMask none() { return AttentionMask(Kind::None, std::nullopt); }
  // The tensor-less form: the attention layer derives causality itself.
  static AttentionMask causal() { return AttentionMask(Kind::Causal, std::nullopt); }
  static AttentionMask custom(Tensor mask) { return AttentionMask(Kind::Custom, std::move(mask)); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  // The mask tensor of the custom form; nullptr for the other forms.
  const Tensor* tensor() const { return tensor_ ? &*tensor_ : nullptr; }

 private:
  AttentionMask(Kind k, std::optional<Tensor> t) : kind_(k), tensor_(std::move(t)) {}
  Kind kind_;
  std::optional<Tensor> tensor_;
};

// How a mask builder learns how many positions are already in the key-value cache.
class PastKvLenCache {
 public:
  virtual ~PastKvLenCache() = default;
  [[nodiscard]] virtual Result<std::size_t> get_past_kv_len() const = 0;
};

// Per-layer optional (key, value) pairs: size 2 of the first key (batch, heads,
// positions, head size), 0 when the first entry is absent. Requires at least
// one entry; borrows the list.
class KvPairsPastLen final : public PastKvLenCache {
 public:
  explicit KvPairsPastLen(std::span<const std::optional<std::pair<Tensor, Tensor>>> layers)
      : layers_(layers) {}
  Result<std::size_t> get_past_kv_len() const override;

 private:
  std::span<const std::optional<std::pair<Tensor, Tensor>>> layers_;
};

// Per-sequence offsets of a batch: the common offset when all are equal, else 0.
class SeqOffsetsPastLen final : public PastKvLenCache {
 public:
  explicit SeqOffsetsPastLen(std::span<const std::size_t> offsets) : offsets_(offsets) {}
  Result<std::size_t> get_past_kv_len() const override;

 private:
  std::span<const std::size_t> offsets_;
};

// A model without a cache: always 0.
class NotACache final : public PastKvLenCache {
 public:
  Result<std::size_t> get_past_kv_len() const override { return std::size_t{0}; }
};

struct CausalMasker {
  // The causal mask of one step. input_ids is (batch, L); only its shape and
  // device are read. L == 1 gives AttentionMask::none() (decode steps build
  // nothing); otherwise the custom form holding an (L, P + L) mask in `dtype`,
  // limited to the last `sliding_window` positions (the query's own included)
  // when a window is given.
  [[nodiscard]] static Result<AttentionMask> make_causal_mask(
      const Tensor& input_ids, const PastKvLenCache& cache, DType dtype,
      std::optional<std::size_t> sliding_window);

  // Local attention in chunks of `chunk_size` new tokens, counted from the
  // step's first token; every cached position stays visible. No tensor for
  // L == 1. A chunk size of 0 is refused.
  [[nodiscard]] static Result<std::optional<Tensor>> make_chunked_mask_matrix(
      const Tensor& input_ids, std::size_t chunk_size, const PastKvLenCache& cache, DType dtype);

  // A (B, S) padding mask (1 attend, 0 padding) expanded to an additive
  // (B, 1, T, S) mask, T = target_len or S; padding gets the lowest finite f32.
  [[nodiscard]] static Result<Tensor> expand_mask(const Tensor& mask, DType dtype,
                                                  std::optional<std::size_t> target_len);

  // Scores with `fill` wherever the mask is nonzero; the scores unchanged
  // without a mask.
  [[nodiscard]] static Result<Tensor> apply_mask_one_and_zero(const std::optional<Tensor>& mask,
                                                              Tensor scores, const Tensor& fill);
};

struct BidirectionalMasker {
  // (L, L) mask: visible where |i - j| < window. No past length, no shortcut.
  [[nodiscard]] static Result<Tensor> make_swa_mask(const Tensor& input_ids, std::size_t window,
                                                    DType dtype);
};

// The tensor with `value` (converted to its element type) wherever the mask
// (broadcast to its shape) is nonzero.
[[nodiscard]] Result<Tensor> masked_fill(const Tensor& t, const Tensor& mask, double value);
[[nodiscard]] Result<Tensor> masked_fill(const Tensor& t, const Tensor& mask, float value);
[[nodiscard]] Result<Tensor> masked_fill(const Tensor& t, const Tensor& mask, int64_t value);

}  // namespace corrin_core
