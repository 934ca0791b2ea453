#include "layers/constructors.h"

#include <vector>

namespace corrin_core::layers {
namespace {

using tessra_core::Shape;

// I64 positions on the CPU.
Result<Tensor> index_tensor(const std::vector<int64_t>& ids) {
  return Tensor::from_slice<int64_t>(std::span<const int64_t>(ids), Shape{ids.size()},
                                     tessra_core::Device::cpu());
}

// x padded along `axis` (of length n): columns before..1 in front, n-2 ..
// n-1-after behind.
Result<Tensor> reflect(const Tensor& x, std::size_t axis, std::size_t before, std::size_t after) {
  if (before == 0 && after == 0) return x;
  const std::size_t n = TRY(x.dim(axis));
  std::vector<Tensor> parts;
  if (before > 0) {
    std::vector<int64_t> ids;
    for (std::size_t i = before; i >= 1; --i) ids.push_back(int64_t(i));
    parts.push_back(TRY(x.index_select(TRY(index_tensor(ids)), axis)));
  }
  parts.push_back(x);
  if (after > 0) {
    std::vector<int64_t> ids;
    for (std::size_t i = 0; i < after; ++i) ids.push_back(int64_t(n) - 2 - int64_t(i));
    parts.push_back(TRY(x.index_select(TRY(index_tensor(ids)), axis)));
  }
  return Tensor::cat(std::span<const Tensor>(parts), axis);
}

}  // namespace

Result<tessra_nn::Linear> linear(std::size_t in_dim, std::size_t out_dim,
                                 const tessra_nn::VarBuilder& vb) {
  Tensor w = TRY(vb.get(Shape{out_dim, in_dim}, "weight"));
  Tensor b = TRY(vb.get(Shape{out_dim}, "bias"));
  return tessra_nn::Linear(std::move(w), std::move(b));
}

Result<tessra_nn::Linear> linear_no_bias(std::size_t in_dim, std::size_t out_dim,
                                         const tessra_nn::VarBuilder& vb) {
  Tensor w = TRY(vb.get(Shape{out_dim, in_dim}, "weight"));
  return tessra_nn::Linear(std::move(w), std::nullopt);
}

Result<tessra_nn::Linear> linear_b(std::size_t in_dim, std::size_t out_dim, bool bias,
                                   const tessra_nn::VarBuilder& vb) {
  return bias ? linear(in_dim, out_dim, vb) : linear_no_bias(in_dim, out_dim, vb);
}

Result<tessra_nn::Embedding> embedding(std::size_t in_size, std::size_t out_size,
                                       const tessra_nn::VarBuilder& vb) {
  Tensor w = TRY(vb.get(Shape{in_size, out_size}, "weight"));
  return tessra_nn::Embedding(std::move(w), out_size);
}

Result<Tensor> ScaledEmbedding::forward(const Tensor& ids) const {
  const std::size_t hidden = TRY(weight_.dim(tessra_core::D::Last));
  const Tensor e = TRY(tessra_nn::Embedding(weight_, hidden).forward(ids));
  return e * scale_;
}

Result<Tensor> ReflectionPad2d::forward(const Tensor& x) const {
  const Tensor wide = TRY(reflect(x, 3, left_, right_));
  return reflect(wide, 2, top_, bottom_);
}

}  // namespace corrin_core::layers
