// The two layer interfaces through which model code calls its layers.
//
// Module: one tensor in, one tensor (or an error) out. ModuleT: the same with
// a training flag, for layers whose behaviour depends on it (dropout, batch
// normalisation, trainable gates). Every Module is a ModuleT whose forward_t
// ignores the flag and calls forward, so code that drives layers generically
// can hold either kind behind a ModuleT.
//
// Layers are read-only once built: forward must not change the layer, and an
// implementation must be safe to call from several threads at once.
#pragma once

#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace tessra_core {

class ModuleT {
 public:
  virtual ~ModuleT() = default;
  [[nodiscard]] virtual Result<Tensor> forward_t(const Tensor& xs, bool train) const = 0;
};

class Module : public ModuleT {
 public:
  [[nodiscard]] virtual Result<Tensor> forward(const Tensor& xs) const = 0;
  // The training flag does not matter to a plain Module.
  [[nodiscard]] Result<Tensor> forward_t(const Tensor& xs, bool /*train*/) const override {
    return forward(xs);
  }
};

}  // namespace tessra_core
