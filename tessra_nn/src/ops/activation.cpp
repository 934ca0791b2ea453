#include "tessra_nn/activation.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "tessra_nn/ops.h"

namespace tessra_nn {

using tessra_core::Error;

namespace {

// The variant each accepted name (in kActivationNames order) stands for.
constexpr std::array<ActivationKind, 17> kNameKinds = {
    ActivationKind::Gelu,        ActivationKind::NewGelu,   ActivationKind::NewGelu,
    ActivationKind::Relu,        ActivationKind::Relu2,     ActivationKind::Relu6,
    ActivationKind::Silu,        ActivationKind::Sigmoid,   ActivationKind::HardSigmoid,
    ActivationKind::Swiglu,      ActivationKind::Swish,     ActivationKind::Mish,
    ActivationKind::HardSwish,   ActivationKind::Elu,       ActivationKind::LeakyRelu,
    ActivationKind::GeluPytorchTanh, ActivationKind::GeluPytorchTanh};

bool has_payload(ActivationKind k) {
  return k == ActivationKind::Elu || k == ActivationKind::LeakyRelu;
}

Error unknown_variant(std::string_view text) {
  std::string msg = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < kActivationNames.size(); ++i) {
    if (i != 0) msg += ", ";
    msg += "`" + std::string(kActivationNames[i]) + "`";
  }
  return Error::msg(msg);
}

Result<ActivationKind> lookup(std::string_view text) {
  for (std::size_t i = 0; i < kActivationNames.size(); ++i) {
    if (kActivationNames[i] == text) return kNameKinds[i];
  }
  return tl::unexpected(unknown_variant(text));
}

// The variant named by a bare text: payload variants cannot be written so.
Result<Activation> unit_variant(std::string_view text) {
  const ActivationKind kind = TRY(lookup(text));
  if (has_payload(kind)) {
    return tl::unexpected(Error::msg("invalid type: unit variant, expected newtype variant"));
  }
  return Activation(kind);
}

std::string debug_f64(double v) {
  std::string s = tessra_core::detail::display_float(v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// How the JSON reader describes a value it did not expect.
std::string found_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + debug_f64(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

Result<Tensor> Activation::forward(const Tensor& x) const {
  switch (kind_) {
    case Kind::Gelu: return x.gelu_erf();
    case Kind::NewGelu:
    case Kind::GeluPytorchTanh: return x.gelu();
    case Kind::Relu: return x.relu();
    case Kind::Relu2: {
      const Tensor r = TRY(x.relu());
      return r.sqr();
    }
    case Kind::Relu6: return x.clamp(0.0f, 6.0f);
    case Kind::Silu: return x.silu();
    case Kind::Sigmoid: return sigmoid(x);
    case Kind::HardSigmoid: return hard_sigmoid(x);
    case Kind::Swiglu: return swiglu(x);
    case Kind::Swish: {
      const Tensor s = TRY(sigmoid(x));
      return x.mul(s);
    }
    case Kind::Mish: return mish(x);
    case Kind::HardSwish: {
      const Tensor s = TRY(hard_sigmoid(x));
      return x.mul(s);
    }
    case Kind::Elu: return x.elu(payload_);
    case Kind::LeakyRelu: return tessra_nn::leaky_relu(x, payload_);
  }
  throw tessra_core::Panic("Activation holds an unknown kind");
}

std::string to_string(const Activation& a) {
  static constexpr std::array<std::string_view, 15> kDebugNames = {
      "Gelu",  "NewGelu", "Relu",  "Relu2",     "Relu6", "Silu",      "Sigmoid",        "HardSigmoid",
      "Swiglu", "Swish",  "Mish",  "HardSwish", "Elu",   "LeakyRelu", "GeluPytorchTanh"};
  std::string out(kDebugNames.at(static_cast<std::size_t>(a.kind())));
  if (has_payload(a.kind())) out += "(" + debug_f64(a.payload()) + ")";
  return out;
}

Result<Activation> activation_from_json(const nlohmann::json& value) {
  if (value.is_string()) return unit_variant(value.get_ref<const std::string&>());
  if (!value.is_object() || value.size() != 1) {
    return tl::unexpected(Error::msg("expected value"));
  }
  const auto it = value.begin();
  const ActivationKind kind = TRY(lookup(it.key()));
  const nlohmann::json& payload = it.value();
  if (has_payload(kind)) {
    if (!payload.is_number()) {
      return tl::unexpected(Error::msg("invalid type: " + found_text(payload) + ", expected f64"));
    }
    const double v = payload.get<double>();
    return kind == ActivationKind::Elu ? Activation::elu(v) : Activation::leaky_relu(v);
  }
  if (!payload.is_null()) {
    return tl::unexpected(Error::msg("invalid type: " + found_text(payload) + ", expected unit"));
  }
  return Activation(kind);
}

Result<Activation> activation_from_json_text(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(Error::msg(e.what()));
  }
  return activation_from_json(value);
}

Result<Activation> activation_from_str(std::string_view name) { return unit_variant(name); }

}  // namespace tessra_nn
