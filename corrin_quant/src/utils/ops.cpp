#include "corrin_quant/utils.h"

#include <cstdlib>

namespace corrin_quant {

using tessra_core::DType;

Result<Tensor> MatMul::matmul(const Tensor& a, const Tensor& b) {
  if (!a.device().is_cpu()) return a.matmul(b);
  const Tensor a16 = TRY(a.to_dtype(DType::F16));
  const Tensor b16 = TRY(b.to_dtype(DType::F16));
  const Tensor y = TRY(a16.matmul(b16));
  return y.to_dtype(a.dtype());
}

Result<Tensor> MatMul::matmul_affine_mul(const Tensor& a, const Tensor& b, double scale) {
  const Tensor y = TRY(matmul(a, b));
  return y.affine(scale, 0.0);
}

Result<Tensor> MatMul::qmatmul(const Tensor& x, const tessra_core::QMatMul& w) {
  return w.forward(x);
}

Result<Tensor> SumAllReduce::sum_all_reduce(const Tensor& x) const {
  if (world_size == 1 || has_single_node_reducer) return x;
  return tl::unexpected(tessra_core::Error::msg("No valid SumAllReduce implementation available"));
}

bool use_nccl() {
  // Read so that the variable is known to the program, but there is no
  // collective-communication library on a CPU-only build.
  (void)std::getenv("CORRIN_NO_NCCL");
  return false;
}

void maybe_init_cublas_lt_wrapper() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

}  // namespace corrin_quant
