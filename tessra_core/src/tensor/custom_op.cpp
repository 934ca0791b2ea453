#include "cpu/op.h"

#include "tessra_core/placeholder_backend.h"

namespace tessra_core {

namespace {

Error no_gpu_path(std::string_view backend, const std::string& name) {
  std::string text = "no " + std::string(backend) + " implementation for " + name;
  // The Metal default carries the Metal error kind ("Metal error ..."); CUDA
  // has no kind of its own here and stays a plain message.
  if (backend == "metal") return Error::bt(Error::metal_backend(MetalError{std::move(text)}));
  return Error::msg(std::move(text));
}

}  // namespace

CustomOp1::~CustomOp1() = default;
CustomOp2::~CustomOp2() = default;
CustomOp3::~CustomOp3() = default;

Result<std::pair<CudaStorage, Shape>> CustomOp1::cuda_fwd(const CudaStorage&,
                                                          const Layout&) const {
  return tl::unexpected(no_gpu_path("cuda", name()));
}
Result<std::pair<MetalStorage, Shape>> CustomOp1::metal_fwd(const MetalStorage&,
                                                            const Layout&) const {
  return tl::unexpected(no_gpu_path("metal", name()));
}

Result<std::pair<CudaStorage, Shape>> CustomOp2::cuda_fwd(const CudaStorage&, const Layout&,
                                                          const CudaStorage&,
                                                          const Layout&) const {
  return tl::unexpected(no_gpu_path("cuda", name()));
}
Result<std::pair<MetalStorage, Shape>> CustomOp2::metal_fwd(const MetalStorage&, const Layout&,
                                                            const MetalStorage&,
                                                            const Layout&) const {
  return tl::unexpected(no_gpu_path("metal", name()));
}

Result<std::pair<CudaStorage, Shape>> CustomOp3::cuda_fwd(const CudaStorage&, const Layout&,
                                                          const CudaStorage&, const Layout&,
                                                          const CudaStorage&,
                                                          const Layout&) const {
  return tl::unexpected(no_gpu_path("cuda", name()));
}
Result<std::pair<MetalStorage, Shape>> CustomOp3::metal_fwd(const MetalStorage&, const Layout&,
                                                            const MetalStorage&, const Layout&,
                                                            const MetalStorage&,
                                                            const Layout&) const {
  return tl::unexpected(no_gpu_path("metal", name()));
}

}  // namespace tessra_core
