// Init: how a new tensor is to be filled. It travels with every weight request
// as a hint (var_builder.h); backends that only read weights ignore it, and
// backends that create missing tensors draw their values from it.
#pragma once

#include <variant>

namespace tessra_nn {

// Which fan size scales a FanScaled initialisation.
enum class FanInOut { In, Out };

// The distribution a FanScaled initialisation draws from.
enum class NormalOrUniform { Normal, Uniform };

// The gain of a FanScaled initialisation: a named non-linearity, or an
// explicit value (used only for Explicit).
struct NonLinearity {
  enum class Kind { Relu, Linear, Sigmoid, Tanh, Selu, Explicit };
  Kind kind = Kind::Linear;
  double value = 0.0;

  static constexpr NonLinearity relu() { return {Kind::Relu, 0.0}; }
  static constexpr NonLinearity linear() { return {Kind::Linear, 0.0}; }
  static constexpr NonLinearity sigmoid() { return {Kind::Sigmoid, 0.0}; }
  static constexpr NonLinearity tanh() { return {Kind::Tanh, 0.0}; }
  static constexpr NonLinearity selu() { return {Kind::Selu, 0.0}; }
  static constexpr NonLinearity explicit_gain(double g) { return {Kind::Explicit, g}; }

  friend constexpr bool operator==(const NonLinearity&, const NonLinearity&) = default;
};

struct Init {
  // Every element equals value.
  struct Constant {
    double value = 0.0;
    friend constexpr bool operator==(const Constant&, const Constant&) = default;
  };
  // Normal distribution.
  struct Normal {
    double mean = 0.0;
    double std_dev = 1.0;
    friend constexpr bool operator==(const Normal&, const Normal&) = default;
  };
  // Uniform distribution on [low, high).
  struct Uniform {
    double low = 0.0;
    double high = 1.0;
    friend constexpr bool operator==(const Uniform&, const Uniform&) = default;
  };
  // He initialisation: the spread shrinks with the square root of the fan.
  struct FanScaled {
    NormalOrUniform distribution = NormalOrUniform::Normal;
    FanInOut fan = FanInOut::In;
    NonLinearity gain;
    friend constexpr bool operator==(const FanScaled&, const FanScaled&) = default;
  };

  using Variant = std::variant<Constant, Normal, Uniform, FanScaled>;

  // The default hint: Constant 0.0.
  constexpr Init() : v(Constant{0.0}) {}
  constexpr Init(Constant c) : v(c) {}
  constexpr Init(Normal n) : v(n) {}
  constexpr Init(Uniform u) : v(u) {}
  constexpr Init(FanScaled f) : v(f) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  friend constexpr bool operator==(const Init&, const Init&) = default;

  Variant v;
};

}  // namespace tessra_nn
