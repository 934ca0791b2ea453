// A weight builder over named in-memory tensors, for the layer tests.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "tessra_nn/var_builder.h"

namespace corrin_test {

inline tessra_nn::VarBuilder builder(std::unordered_map<std::string, tessra_core::Tensor> tensors,
                                     tessra_core::DType dtype = tessra_core::DType::F32) {
  return tessra_nn::VarBuilder::from_backend(
      std::make_unique<tessra_nn::TensorMapBackend>(std::move(tensors)), dtype,
      tessra_core::Device::cpu());
}

}  // namespace corrin_test
