// Activation: the activation functions that model configuration files name by
// a short text ("gelu_pytorch_tanh", "silu", ...), read from JSON or plain
// text and applied to tensors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tessra_core/error.h"
#include "tessra_core/module.h"
#include "tessra_core/tensor.h"

namespace tessra_nn {

using tessra_core::Result;
using tessra_core::Tensor;

// In variant order; the index is the position here.
enum class ActivationKind : uint8_t {
  Gelu,             // exact GELU (erf form)
  NewGelu,          // tanh-approximated GELU
  Relu,
  Relu2,            // relu(x)^2
  Relu6,            // clamp(x, 0, 6)
  Silu,
  Sigmoid,          // through the fused sigmoid
  HardSigmoid,      // clamp((x + 3) / 6, 0, 1)
  Swiglu,           // silu(first half) * second half of the last dimension
  Swish,            // x * sigmoid(x)
  Mish,
  HardSwish,        // x * hard_sigmoid(x)
  Elu,              // payload: alpha
  LeakyRelu,        // payload: negative slope
  GeluPytorchTanh,  // the same function as NewGelu
};

// The accepted names in the order error messages list them.
inline constexpr std::array<std::string_view, 17> kActivationNames = {
    "gelu",     "gelu_new", "newgelu",     "relu",    "relu2",     "relu6",
    "silu",     "sigmoid",  "hardsigmoid", "swiglu",  "swish",     "mish",
    "hardswish", "elu",     "leakyrelu",   "gelu_pytorch_tanh", "gelupytorchtanh"};

// One activation function; Elu and LeakyRelu carry a 64-bit float. A plain
// value: copy freely, share between threads.
class Activation final : public tessra_core::Module {
 public:
  using Kind = ActivationKind;

  // A variant without payload (the payload of Elu / LeakyRelu is then 0).
  explicit Activation(Kind kind) : kind_(kind) {}
  static Activation elu(double alpha) { return Activation(Kind::Elu, alpha); }
  static Activation leaky_relu(double negative_slope) {
    return Activation(Kind::LeakyRelu, negative_slope);
  }

  Kind kind() const { return kind_; }
  // alpha of Elu, the slope of LeakyRelu; 0 for the others.
  double payload() const { return payload_; }

  // The function applied to x; elementwise except Swiglu, which halves the
  // last dimension. Errors of the operations pass through unchanged.
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const override;

  friend bool operator==(const Activation& a, const Activation& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  Activation(Kind kind, double payload) : kind_(kind), payload_(payload) {}

  Kind kind_;
  double payload_ = 0.0;
};

// The Debug name ("Gelu", "NewGelu", ...); Elu and LeakyRelu with their
// payload: "Elu(1.0)".
std::string to_string(const Activation& a);

// From a JSON value: a string holding one of the accepted names (variants
// without payload), or an object with exactly one accepted name as key whose
// value is null (no payload) or a number ("elu", "leakyrelu"). Failures are
// Message errors with the JSON reader's wording: "unknown variant `{text}`,
// expected one of `gelu`, ...", "invalid type: unit variant, expected newtype
// variant", "invalid type: {found}, expected f64" / "expected unit",
// "expected value".
[[nodiscard]] Result<Activation> activation_from_json(const nlohmann::json& value);
// The same from JSON text; text that is not JSON fails with the parser's message.
[[nodiscard]] Result<Activation> activation_from_json_text(std::string_view text);
// From a bare name: variants without payload only.
[[nodiscard]] Result<Activation> activation_from_str(std::string_view name);

}  // namespace tessra_nn
