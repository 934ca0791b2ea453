// The records the CPU attention front hands to its kernels: strided views of
// q, k and v, the mask as f32 values, and the per-call settings.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "tessra_core/dtype.h"
#include "tessra_core/error.h"
#include "tessra_core/tensor.h"

namespace corrin_core::attention::cpu {

using tessra_core::Result;

// A borrowed strided view of a rank-4 CPU tensor. `data` runs from the
// tensor's start offset to the end of its storage; element (a, b, c, d) is
// data[a*s0 + b*s1 + c*s2 + d*s3]. Valid only while the caller holds the
// storage's read guard.
template <class T>
struct TensorView {
  const T* data = nullptr;
  std::size_t len = 0;
  std::array<std::size_t, 4> dims{};
  std::array<std::size_t, 4> strides{};

  const T* row(std::size_t a, std::size_t b, std::size_t c) const {
    return data + a * strides[0] + b * strides[1] + c * strides[2];
  }
};

// The view of `tensor` over `data`: the rank error of dims4 for another rank;
// "Expected rank-4 CPU attention tensor." when the stride list is not 4 long.
template <class T>
[[nodiscard]] Result<TensorView<T>> make_tensor_view(std::span<const T> data,
                                                     const tessra_core::Tensor& tensor) {
  auto [d0, d1, d2, d3] = TRY(tensor.dims4());
  if (tensor.stride().size() != 4)
    return tl::unexpected(tessra_core::Error::msg("Expected rank-4 CPU attention tensor."));
  TensorView<T> v;
  v.data = data.data();
  v.len = data.size();
  v.dims = {d0, d1, d2, d3};
  const auto& st = tensor.stride();
  v.strides = {st[0], st[1], st[2], st[3]};
  return v;
}

// Mask values as f32 from the mask's start offset to the end of its storage:
// borrowed for an f32 storage, an owned widened copy for f16 and bf16.
struct CpuMaskData {
  std::vector<float> owned;
  std::span<const float> values;
};

// Errors: "Expected CPU storage for mask"; the element-type error with the
// context "Expected bf16/f16/f32 CPU storage for mask"; "Unsupported CPU
// attention mask dtype {}".
[[nodiscard]] Result<CpuMaskData> cpu_mask_data(const tessra_core::Storage& storage,
                                                std::size_t start, tessra_core::DType dtype);

// Everything one kernel call needs; read-only for the kernels.
template <class T>
struct AttnKernelArgs {
  TensorView<T> q;  // (B, Lq, H, D)
  TensorView<T> k;  // (B, Lkv, Hk, D)
  TensorView<T> v;  // (B, Lkv, Hv, Dv)
  // Absent when mask.data() is null.
  std::span<const float> mask;
  std::vector<std::size_t> mask_shape;
  std::size_t batch = 0;
  std::size_t heads = 0;
  float scale = 1.0f;
  float softcap = 0.0f;  // 0 means no capping

  bool has_mask() const { return mask.data() != nullptr; }
};

// Whether the last element the view addresses lies inside its data (an empty
// view addresses none).
template <class T>
bool view_in_bounds(const TensorView<T>& w) {
  for (auto d : w.dims)
    if (d == 0) return true;
  std::size_t last = 0;
  for (int d = 0; d < 4; ++d) last += (w.dims[d] - 1) * w.strides[d];
  return last < w.len;
}

// The shape facts the kernels rely on, checked before any kernel runs so that
// a mismatched call gets an error instead of reading outside its tensors:
// contiguous rows, key and value head counts that divide the query heads,
// key and value rows at least D long, batch extents that cover q's, and the
// last element each view addresses inside its data.
template <class T>
[[nodiscard]] Result<void> check_kernel_args(const AttnKernelArgs<T>& a) {
  using tessra_core::Error;
  const auto& q = a.q;
  const auto& k = a.k;
  const auto& v = a.v;
  const char* names[3] = {"q", "k", "v"};
  const TensorView<T>* views[3] = {&q, &k, &v};
  for (int i = 0; i < 3; ++i)
    if (views[i]->dims[3] > 1 && views[i]->strides[3] != 1)
      return tl::unexpected(Error::msg(std::string(names[i]) + " must have contiguous rows"));
  const std::size_t H = q.dims[2], D = q.dims[3];
  if (k.dims[2] == 0 || v.dims[2] == 0 || H % k.dims[2] != 0 || H % v.dims[2] != 0)
    return tl::unexpected(Error::msg("CPU attention: key/value heads (" + std::to_string(k.dims[2]) +
                                     ", " + std::to_string(v.dims[2]) +
                                     ") must divide the query heads (" + std::to_string(H) + ")"));
  if (k.dims[3] < D || v.dims[3] < D)
    return tl::unexpected(Error::msg("CPU attention: key/value head size below the query's " +
                                     std::to_string(D)));
  if (k.dims[0] < q.dims[0] || v.dims[0] < q.dims[0] || v.dims[1] < k.dims[1])
    return tl::unexpected(Error::msg("CPU attention: key/value batch or length below the query's"));
  for (int i = 0; i < 3; ++i)
    if (!view_in_bounds(*views[i]))
      return tl::unexpected(Error::msg(std::string("CPU attention: ") + names[i] +
                                       " view runs past its storage"));
  return {};
}

}  // namespace corrin_core::attention::cpu
