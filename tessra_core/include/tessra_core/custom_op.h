// The interfaces of user-defined operations: code outside the library adds an
// operation by implementing one of these and handing it to Tensor::apply_op*.
#pragma once

#include <string>
#include <utility>

#include "tessra_core/cpu_storage.h"
#include "tessra_core/error.h"
#include "tessra_core/layout.h"
#include "tessra_core/placeholder_backend.h"
#include "tessra_core/shape.h"

namespace tessra_core {

// ---- User-defined operations ----
//
// A custom operation on one, two or three storages. The storage layer calls
// name() for its device checks and then the entry of the inputs' arm. cpu_fwd
// gets each input's whole storage and its layout and returns a new storage with
// the result's shape (the caller gives it the contiguous layout of that shape).
// The GPU entries fail unless an implementation overrides them. Gradients are
// not part of these interfaces yet. Implementations are shared between threads
// and must be safe to call concurrently.

class CustomOp1 {
 public:
  virtual ~CustomOp1();
  virtual std::string name() const = 0;
  [[nodiscard]] virtual Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s,
                                                                     const Layout& l) const = 0;
  // Default: Message "no cuda implementation for <name>".
  [[nodiscard]] virtual Result<std::pair<CudaStorage, Shape>> cuda_fwd(const CudaStorage& s,
                                                                       const Layout& l) const;
  // Default: Message "no metal implementation for <name>".
  [[nodiscard]] virtual Result<std::pair<MetalStorage, Shape>> metal_fwd(const MetalStorage& s,
                                                                         const Layout& l) const;
};

class CustomOp2 {
 public:
  virtual ~CustomOp2();
  virtual std::string name() const = 0;
  [[nodiscard]] virtual Result<std::pair<CpuStorage, Shape>> cpu_fwd(const CpuStorage& s1,
                                                                     const Layout& l1,
                                                                     const CpuStorage& s2,
                                                                     const Layout& l2) const = 0;
  [[nodiscard]] virtual Result<std::pair<CudaStorage, Shape>> cuda_fwd(const CudaStorage& s1,
                                                                       const Layout& l1,
                                                                       const CudaStorage& s2,
                                                                       const Layout& l2) const;
  [[nodiscard]] virtual Result<std::pair<MetalStorage, Shape>> metal_fwd(const MetalStorage& s1,
                                                                         const Layout& l1,
                                                                         const MetalStorage& s2,
                                                                         const Layout& l2) const;
};

class CustomOp3 {
 public:
  virtual ~CustomOp3();
  virtual std::string name() const = 0;
  [[nodiscard]] virtual Result<std::pair<CpuStorage, Shape>> cpu_fwd(
      const CpuStorage& s1, const Layout& l1, const CpuStorage& s2, const Layout& l2,
      const CpuStorage& s3, const Layout& l3) const = 0;
  [[nodiscard]] virtual Result<std::pair<CudaStorage, Shape>> cuda_fwd(
      const CudaStorage& s1, const Layout& l1, const CudaStorage& s2, const Layout& l2,
      const CudaStorage& s3, const Layout& l3) const;
  [[nodiscard]] virtual Result<std::pair<MetalStorage, Shape>> metal_fwd(
      const MetalStorage& s1, const Layout& l1, const MetalStorage& s2, const Layout& l2,
      const MetalStorage& s3, const Layout& l3) const;
};

}  // namespace tessra_core
