#include "layers/activation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "attention/test_util.h"

namespace {

using corrin_core::layers::Activation;
using corrin_test::f32_tensor;
using corrin_test::to_f32_values;
using corrin_test::unwrap;
using K = Activation::Kind;
using tessra_core::Tensor;
using nlohmann::json;

TEST(ActivationReading, NamesAndShapes) {
  const std::pair<const char*, Activation> good[] = {
      {R"("gelu")", Activation(K::Gelu)},
      {R"("gelu_new")", Activation(K::NewGelu)},
      {R"("newgelu")", Activation(K::NewGelu)},
      {R"("gelu_pytorch_tanh")", Activation(K::GeluPytorchTanh)},
      {R"("silu")", Activation(K::Silu)},
      {R"("quickgelu")", Activation(K::QuickGelu)},
      {R"({"relu": null})", Activation(K::Relu)},
      {R"({"elu": 1})", Activation(K::Elu, 1.0)},
      {R"({"leakyrelu": 0.25})", Activation(K::LeakyRelu, 0.25)},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(unwrap(Activation::from_json_text(text)), want) << text;
  const char* bad[] = {R"("SILU")", R"("elu")", R"({"elu": "x"})", R"({"relu": null, "silu": null})",
                       R"({})", "5", R"("mish")", R"({"relu": 1})"};
  for (const char* text : bad) EXPECT_FALSE(Activation::from_json_text(text)) << text;
  auto unknown = Activation::from_json_text(R"("swishy")");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("`gelu_pytorch_tanh`, `gelupytorchtanh`, `quickgelu`"),
            std::string::npos);
  // The untyped-tree form also takes the variant index.
  EXPECT_EQ(unwrap(Activation::from_json(json(14), true)), Activation(K::QuickGelu));
  EXPECT_EQ(unwrap(Activation::from_json(json::parse(R"({"11": 2.0})"), true)), Activation(K::Elu, 2.0));
  EXPECT_FALSE(Activation::from_json(json(15), true));
  EXPECT_FALSE(Activation::from_json(json(3), false));
}

TEST(ActivationForward, ComputesTheNamedFunction) {
  const std::vector<float> xs = {-2.0f, -0.5f, 0.0f, 0.7f, 3.0f};
  const Tensor x = f32_tensor(xs, {xs.size()});
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  const std::pair<Activation, std::function<double(double)>> cases[] = {
      {Activation(K::Gelu), [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {Activation(K::NewGelu), [](double v) { return 0.5 * v * (1 + std::tanh(0.7978845608 * (v + 0.044715 * v * v * v))); }},
      {Activation(K::Relu2), [](double v) { return v > 0 ? v * v : 0.0; }},
      {Activation(K::Relu6), [](double v) { return std::min(std::max(v, 0.0), 6.0); }},
      {Activation(K::Swish), [&](double v) { return v * sig(v); }},
      {Activation(K::HardSwish), [](double v) { return v * std::min(std::max((v + 3) / 6, 0.0), 1.0); }},
      {Activation(K::Elu, 0.5), [](double v) { return v >= 0 ? v : 0.5 * (std::exp(v) - 1); }},
      {Activation(K::LeakyRelu, 0.1), [](double v) { return v > 0 ? v : 0.1 * v; }},
      {Activation(K::QuickGelu), [&](double v) { return v * sig(1.702 * v); }},
  };
  for (const auto& [act, f] : cases) {
    const auto y = to_f32_values(unwrap(act.forward(x)));
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(y[i], f(xs[i]), 1e-4) << act.debug_text() << " at " << xs[i];
  }
  const Tensor b = unwrap(f32_tensor({-1, 3, 9}, {3}).to_dtype(tessra_core::DType::BF16));
  const Tensor r6 = unwrap(Activation(K::Relu6).forward(b));
  EXPECT_EQ(r6.dtype(), tessra_core::DType::BF16);
  EXPECT_EQ(to_f32_values(r6), (std::vector<float>{0, 3, 6}));
  const Tensor sw = unwrap(Activation(K::Swiglu).forward(f32_tensor(std::vector<float>(16, 1.0f), {2, 8})));
  EXPECT_EQ(sw.dims(), (std::vector<std::size_t>{2, 4}));
}

TEST(ActivationDebug, VariantNames) {
  EXPECT_EQ(Activation(K::Silu).debug_text(), "Silu");
  EXPECT_EQ(Activation(K::GeluPytorchTanh).debug_text(), "GeluPytorchTanh");
  EXPECT_EQ(Activation(K::Elu, 1.0).debug_text(), "Elu(1.0)");
  EXPECT_EQ(Activation(K::LeakyRelu, 0.2).debug_text(), "LeakyRelu(0.2)");
}

}  // namespace
