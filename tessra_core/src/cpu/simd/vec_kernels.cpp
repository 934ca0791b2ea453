// Chooses the builds of the vector primitives once per process (vec_kernels.h,
// vec_sum.h). Compiled without instruction-set flags.
#include "cpu/simd/vec_kernels.h"

#include "tessra_core/cpu/cpu_features.h"
#include "tessra_core/cpu/vec_sum.h"

namespace tessra_core {

namespace {

constexpr VecKernels kPortable = {
    portable::vec_dot_f32,        portable::vec_dot_f16,        portable::vec_dot_bf16,
    portable::vec_add_f16,        portable::vec_add_bf16,       portable::vec_scalar_add_f16,
    portable::vec_scalar_add_bf16, false,
};

VecKernels choose_vec_kernels(const CpuFeatures& f) {
  VecKernels k = kPortable;
  if (!f.avx2) return k;
  k.dot_f32 = avx2::vec_dot_f32;
  k.dot_bf16 = avx2::vec_dot_bf16;
  k.add_bf16 = avx2::vec_add_bf16;
  k.scalar_add_bf16 = avx2::vec_scalar_add_bf16;
  if (f.f16c) {
    k.dot_f16 = avx2::vec_dot_f16;
    k.add_f16 = avx2::vec_add_f16;
    k.scalar_add_f16 = avx2::vec_scalar_add_f16;
  }
  k.accelerated = true;
  return k;
}

}  // namespace

const VecKernels& portable_vec_kernels() { return kPortable; }

const VecKernels& vec_kernels() {
  static const VecKernels chosen = choose_vec_kernels(cpu_features_cell());
  return chosen;
}

namespace portable {

void vec_sum(const float* xs, float* res, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += xs[i];
  *res = s;
}

}  // namespace portable

VecSumKernel vec_sum_kernel() {
  static const VecSumKernel chosen = cpu_features_cell().avx2 ? avx2::vec_sum : portable::vec_sum;
  return chosen;
}

}  // namespace tessra_core
