// Activation functions: reading their names from JSON and plain text, the
// diagnostic print, and every variant's values against the formula.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nn_test_util.h"
#include "tessra_nn/activation.h"

namespace tessra_nn {
namespace {

using namespace tessra_nn::testing;
using K = ActivationKind;

const std::string kExpectedList =
    "expected one of `gelu`, `gelu_new`, `newgelu`, `relu`, `relu2`, `relu6`, `silu`, "
    "`sigmoid`, `hardsigmoid`, `swiglu`, `swish`, `mish`, `hardswish`, `elu`, `leakyrelu`, "
    "`gelu_pytorch_tanh`, `gelupytorchtanh`";

TEST(ActivationRead, AcceptedJsonForms) {
  struct Case {
    const char* json;
    Activation expected;
  };
  const std::vector<Case> cases = {
      {R"("gelu")", Activation(K::Gelu)},
      {R"("gelu_new")", Activation(K::NewGelu)},
      {R"("newgelu")", Activation(K::NewGelu)},
      {R"("gelu_pytorch_tanh")", Activation(K::GeluPytorchTanh)},
      {R"( "gelupytorchtanh" )", Activation(K::GeluPytorchTanh)},
      {R"("relu2")", Activation(K::Relu2)},
      {R"("hardswish")", Activation(K::HardSwish)},
      {R"({"relu": null})", Activation(K::Relu)},
      {R"({"elu": 1.0})", Activation::elu(1.0)},
      {R"({"elu": 2})", Activation::elu(2.0)},
      {R"({ "leakyrelu" : 0.01 })", Activation::leaky_relu(0.01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ok(activation_from_json_text(c.json)), c.expected);
  }
  // Every accepted name reads as a string except the two with a payload.
  for (std::string_view name : kActivationNames) {
    const bool payload = name == "elu" || name == "leakyrelu";
    EXPECT_EQ(activation_from_str(name).has_value(), !payload) << name;
  }
}

TEST(ActivationRead, ElementsOfAnArray) {
  const nlohmann::json list = nlohmann::json::parse(R"(["silu", {"elu": 0.5}, "mish"])");
  std::vector<Activation> got;
  for (const auto& v : list) got.push_back(ok(activation_from_json(v)));
  EXPECT_EQ(got, (std::vector<Activation>{Activation(K::Silu), Activation::elu(0.5),
                                          Activation(K::Mish)}));
}

TEST(ActivationRead, Refusals) {
  struct Case {
    const char* json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("GELU")", "unknown variant `GELU`, " + kExpectedList},
      {R"({"swishy": null})", "unknown variant `swishy`, " + kExpectedList},
      {R"("elu")", "invalid type: unit variant, expected newtype variant"},
      {R"("leakyrelu")", "invalid type: unit variant, expected newtype variant"},
      {R"({"elu": null})", "invalid type: null, expected f64"},
      {R"({"elu": "1"})", "invalid type: string \"1\", expected f64"},
      {R"({"relu": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"relu": null, "silu": null})", "expected value"},
      {R"({})", "expected value"},
      {R"(3)", "expected value"},
      {R"(["relu"])", "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = activation_from_json_text(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r).message(), c.message);
  }
  EXPECT_FALSE(activation_from_json_text("{not json"));
  EXPECT_EQ(err(activation_from_str("Relu")).message(), "unknown variant `Relu`, " + kExpectedList);
  EXPECT_EQ(err(activation_from_str("elu")).message(),
            "invalid type: unit variant, expected newtype variant");
}

TEST(ActivationPrint, DebugNames) {
  EXPECT_EQ(to_string(Activation(K::Gelu)), "Gelu");
  EXPECT_EQ(to_string(Activation(K::GeluPytorchTanh)), "GeluPytorchTanh");
  EXPECT_EQ(to_string(Activation(K::HardSigmoid)), "HardSigmoid");
  EXPECT_EQ(to_string(Activation::elu(1.0)), "Elu(1.0)");
  EXPECT_EQ(to_string(Activation::leaky_relu(0.01)), "LeakyRelu(0.01)");
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double hsig(double v) { return std::clamp((v + 3.0) / 6.0, 0.0, 1.0); }
double gelu_tanh(double v) {
  return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
}

TEST(ActivationForward, EveryVariantAgainstItsFormula) {
  const std::vector<float> xs = {-7.0f, -2.0f, -0.5f, 0.0f, 0.5f, 1.0f, 3.0f, 7.0f};
  const Tensor x = tensor(xs, Shape{xs.size()});
  struct Case {
    Activation act;
    std::function<double(double)> f;
  };
  const std::vector<Case> cases = {
      {Activation(K::Gelu), [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }},
      {Activation(K::NewGelu), gelu_tanh},
      {Activation(K::GeluPytorchTanh), gelu_tanh},
      {Activation(K::Relu), [](double v) { return std::max(v, 0.0); }},
      {Activation(K::Relu2), [](double v) { return v > 0 ? v * v : 0.0; }},
      {Activation(K::Relu6), [](double v) { return std::clamp(v, 0.0, 6.0); }},
      {Activation(K::Silu), [](double v) { return v * sig(v); }},
      {Activation(K::Sigmoid), sig},
      {Activation(K::HardSigmoid), hsig},
      {Activation(K::Swish), [](double v) { return v * sig(v); }},
      {Activation(K::Mish), [](double v) { return v * std::tanh(std::log1p(std::exp(v))); }},
      {Activation(K::HardSwish), [](double v) { return v * hsig(v); }},
      {Activation::elu(1.5), [](double v) { return v >= 0 ? v : 1.5 * (std::exp(v) - 1.0); }},
      {Activation::leaky_relu(0.01), [](double v) { return v >= 0 ? v : 0.01 * v; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.act));
    std::vector<double> expected;
    for (float v : xs) expected.push_back(c.f(v));
    const Tensor y = ok(c.act.forward(x));
    EXPECT_EQ(y.dtype(), DType::F32);
    expect_close(values(y), expected, 2e-6, 2e-6);
    // The training flag makes no difference.
    EXPECT_EQ(values(ok(c.act.forward_t(x, true))), values(y));
  }
}

TEST(ActivationForward, SpotValuesAndShapes) {
  const Tensor one = tensor<float>({1.0f}, Shape{1});
  EXPECT_NEAR(values(ok(Activation(K::Gelu).forward(one)))[0], 0.8413447, 1e-6);
  EXPECT_NEAR(values(ok(Activation(K::NewGelu).forward(one)))[0], 0.8411920, 1e-6);
  EXPECT_EQ(values(ok(Activation(K::Relu6).forward(tensor<float>({-1.0f, 3.0f, 7.0f}, Shape{3})))),
            (std::vector<double>{0.0, 3.0, 6.0}));
  expect_close(values(ok(Activation::leaky_relu(0.01).forward(tensor<float>({-2.0f, 2.0f}, Shape{2})))),
               {-0.02, 2.0}, 1e-7);
  const Tensor wide = tensor(pseudo_random(16, -1.0f, 1.0f), Shape{2, 8});
  EXPECT_EQ(ok(Activation(K::Swiglu).forward(wide)).dims(), (std::vector<std::size_t>{2, 4}));
  // The element type is kept.
  EXPECT_EQ(ok(Activation(K::Swish).forward(ok(wide.to_dtype(DType::F16)))).dtype(), DType::F16);
}

}  // namespace
}  // namespace tessra_nn
