// The mask value a model hands to the attention entry: none, or a tensor of
// additive values (0 keeps a key, -inf removes it) broadcastable to
// (batch, heads, query length, key length).
#pragma once

#include <optional>
#include <utility>

#include "tessra_core/tensor.h"

namespace corrin_core::attention {

class AttentionMask {
 public:
  static AttentionMask none() { return AttentionMask(); }
  static AttentionMask custom(tessra_core::Tensor mask) { return AttentionMask(std::move(mask)); }

  bool is_custom() const { return mask_.has_value(); }
  // The mask tensor of the custom form, else null.
  const tessra_core::Tensor* tensor() const { return mask_ ? &*mask_ : nullptr; }

 private:
  AttentionMask() = default;
  explicit AttentionMask(tessra_core::Tensor t) : mask_(std::move(t)) {}
  std::optional<tessra_core::Tensor> mask_;
};

}  // namespace corrin_core::attention
