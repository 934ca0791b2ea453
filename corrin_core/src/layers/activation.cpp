#include "layers/activation.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>

#include "tessra_nn/ops.h"

namespace corrin_core::layers {
namespace {

using tessra_core::Error;
using K = Activation::Kind;

constexpr std::string_view kVariantNames[] = {
    "Gelu",    "NewGelu", "Relu",      "Relu2", "Relu6", "Silu",      "Sigmoid",        "HardSigmoid",
    "Swiglu",  "Swish",   "HardSwish", "Elu",   "LeakyRelu", "GeluPytorchTanh", "QuickGelu"};

std::optional<K> kind_of(std::string_view name) {
  static constexpr K kKinds[] = {K::Gelu,  K::NewGelu,     K::NewGelu, K::Relu,     K::Relu2,
                                 K::Relu6, K::Silu,        K::Sigmoid, K::HardSigmoid,
                                 K::Swiglu, K::Swish,      K::HardSwish, K::Elu,    K::LeakyRelu,
                                 K::GeluPytorchTanh, K::GeluPytorchTanh, K::QuickGelu};
  for (std::size_t i = 0; i < Activation::kNames.size(); ++i)
    if (Activation::kNames[i] == name) return kKinds[i];
  return std::nullopt;
}

bool has_param(K k) { return k == K::Elu || k == K::LeakyRelu; }

Error unknown_variant(std::string_view name) {
  std::string list;
  for (std::size_t i = 0; i < Activation::kNames.size(); ++i) {
    if (i) list += ", ";
    list += "`" + std::string(Activation::kNames[i]) + "`";
  }
  return Error::msg("unknown variant `" + std::string(name) + "`, expected one of " + list);
}

Result<K> kind_from_key(const nlohmann::json& key, bool allow_index) {
  if (key.is_string()) {
    const auto name = key.get<std::string>();
    if (auto k = kind_of(name)) return *k;
    return tl::unexpected(unknown_variant(name));
  }
  if (allow_index && key.is_number_integer() && key.get<int64_t>() >= 0) {
    const auto i = key.get<uint64_t>();
    if (i >= Activation::kVariantCount)
      return tl::unexpected(Error::msg("invalid value: integer `" + std::to_string(i) +
                                       "`, expected variant index 0 <= i < 15"));
    return static_cast<K>(i);
  }
  return tl::unexpected(Error::msg("invalid type: expected a string or map"));
}

}  // namespace

Result<Activation> Activation::from_json(const nlohmann::json& value, bool allow_index) {
  if (value.is_string() || (allow_index && value.is_number_integer())) {
    const K k = TRY(kind_from_key(value, allow_index));
    if (has_param(k))
      return tl::unexpected(Error::msg("invalid type: unit variant, expected newtype variant"));
    return Activation(k);
  }
  if (!value.is_object())
    return tl::unexpected(Error::msg("invalid type: expected a string or map"));
  if (value.size() != 1)
    return tl::unexpected(Error::msg("invalid value: map, expected map with a single key"));
  const auto it = value.begin();
  nlohmann::json key = it.key();
  if (allow_index && !it.key().empty() &&
      it.key().find_first_not_of("0123456789") == std::string::npos)
    key = std::stoull(it.key());
  const K k = TRY(kind_from_key(key, allow_index));
  const nlohmann::json& payload = it.value();
  if (has_param(k)) {
    if (!payload.is_number())
      return tl::unexpected(Error::msg("invalid type: expected f64 for " +
                                       std::string(kVariantNames[std::size_t(k)])));
    return Activation(k, payload.get<double>());
  }
  if (!payload.is_null())
    return tl::unexpected(Error::msg("invalid type: expected unit variant " +
                                     std::string(kVariantNames[std::size_t(k)])));
  return Activation(k);
}

Result<Activation> Activation::from_json_text(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return tl::unexpected(Error::msg("activation: malformed JSON"));
  return from_json(j);
}

std::string Activation::debug_text() const {
  std::string name(kVariantNames[std::size_t(kind_)]);
  if (!has_param(kind_)) return name;
  std::ostringstream os;
  os << param_;
  std::string v = os.str();
  if (v.find_first_of(".eEn") == std::string::npos) v += ".0";
  return name + "(" + v + ")";
}

Result<Tensor> Activation::forward(const Tensor& x) const {
  switch (kind_) {
    case K::Gelu:
      return x.gelu_erf();
    case K::NewGelu:
    case K::GeluPytorchTanh:
      return x.gelu();
    case K::Relu:
      return x.relu();
    case K::Relu2:
      return TRY(x.relu()).sqr();
    case K::Relu6:
      return x.clamp(0.0f, 6.0f);
    case K::Silu:
      return x.silu();
    case K::Sigmoid:
      return tessra_nn::sigmoid(x);
    case K::HardSigmoid:
      return tessra_nn::hard_sigmoid(x);
    case K::Swiglu:
      return tessra_nn::swiglu(x);
    case K::Swish:
      return x * TRY(tessra_nn::sigmoid(x));
    case K::HardSwish:
      return x * TRY(tessra_nn::hard_sigmoid(x));
    case K::Elu:
      return x.elu(param_);
    case K::LeakyRelu:
      return tessra_nn::leaky_relu(x, param_);
    case K::QuickGelu: {
      const Tensor s = TRY(tessra_nn::sigmoid(TRY(x * 1.702)));
      return x * s;
    }
  }
  return tl::unexpected(Error::msg("activation: unknown kind"));
}

}  // namespace corrin_core::layers
