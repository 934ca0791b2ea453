// The element type a model is held in: the user's choice ("auto", "bf16",
// "f16", "f32") and its resolution for the devices the model will occupy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessra_core/device.h"
#include "tessra_core/dtype.h"
#include "tessra_core/error.h"

namespace corrin_core::utils {

// Anything that can name a concrete element type for a set of devices.
class TryIntoDType {
 public:
  virtual ~TryIntoDType() = default;
  [[nodiscard]] virtual tessra_core::Result<tessra_core::DType> try_into_dtype(
      std::span<const tessra_core::Device> devices) const = 0;
};

class ModelDType final : public TryIntoDType {
 public:
  enum class Value { Auto, BF16, F16, F32 };
  constexpr ModelDType(Value v = Value::Auto) : value_(v) {}
  constexpr Value value() const { return value_; }

  // Exactly "auto", "bf16", "f16" or "f32".
  static std::optional<ModelDType> parse(std::string_view text);
  std::string_view text() const;

  // bf16/f16/f32 at once; auto: F32 when no graphics device is in the list,
  // else the first of BF16 and F16 whose 2x2 product works on every device.
  // The choice is logged once per distinct text.
  [[nodiscard]] tessra_core::Result<tessra_core::DType> try_into_dtype(
      std::span<const tessra_core::Device> devices) const override;

  friend constexpr bool operator==(ModelDType, ModelDType) = default;

 private:
  Value value_;
};

}  // namespace corrin_core::utils
