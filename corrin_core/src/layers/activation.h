// The activation functions model configurations name ("silu",
// "gelu_pytorch_tanh", ...): read from JSON, applied to tensors, printed by
// name. A small copyable value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tessra_core/error.h"
#include "tessra_core/module.h"
#include "tessra_core/tensor.h"

namespace corrin_core::layers {

using tessra_core::Result;
using tessra_core::Tensor;

class Activation final : public tessra_core::Module {
 public:
  // Declaration order = variant index.
  enum class Kind : uint8_t {
    Gelu,
    NewGelu,
    Relu,
    Relu2,
    Relu6,
    Silu,
    Sigmoid,
    HardSigmoid,
    Swiglu,
    Swish,
    HardSwish,
    Elu,        // parameter: alpha
    LeakyRelu,  // parameter: slope
    GeluPytorchTanh,
    QuickGelu,
  };
  static constexpr std::size_t kVariantCount = 15;
  // The accepted names, in the order errors list them.
  static constexpr std::array<std::string_view, 17> kNames = {
      "gelu",     "gelu_new",  "newgelu",     "relu",      "relu2",     "relu6",
      "silu",     "sigmoid",   "hardsigmoid", "swiglu",    "swish",     "hardswish",
      "elu",      "leakyrelu", "gelu_pytorch_tanh", "gelupytorchtanh", "quickgelu"};

  explicit Activation(Kind kind, double param = 0.0) : kind_(kind), param_(param) {}
  Kind kind() const { return kind_; }
  double param() const { return param_; }

  // The function applied elementwise; Swiglu halves the last axis.
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;

  // "Silu", ..., and "Elu(1.0)" / "LeakyRelu(0.2)" for the two with a value.
  std::string debug_text() const;

  // A JSON string naming a variant without parameter, or an object with one
  // key: null for those, a number for "elu" and "leakyrelu". Names match
  // exactly. `allow_index` also takes the variant index 0..14 in place of a
  // name (the configurations read through an untyped tree).
  [[nodiscard]] static Result<Activation> from_json(const nlohmann::json& value,
                                                    bool allow_index = false);
  [[nodiscard]] static Result<Activation> from_json_text(std::string_view text);

  friend bool operator==(const Activation& a, const Activation& b) {
    return a.kind_ == b.kind_ && a.param_ == b.param_;
  }

 private:
  Kind kind_;
  double param_;
};

}  // namespace corrin_core::layers
