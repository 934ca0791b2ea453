#include "tessra_core/quantized/qmatmul.h"

#include <algorithm>
#include <span>
#include <vector>

#include "quantized/dense.h"
#include "quantized/repack.h"
#include "tessra_core/storage.h"
#include "support/env.h"
#include "tessra_core/vec.h"

namespace tessra_core {
namespace {

bool env_flag(const char* name) {
  const std::optional<std::string> v = read_env_var(name);
  return v && !v->empty() && *v != "0";
}

// Per thread, read at the thread's first use.
bool dequantize_all() {
  thread_local const bool value = env_flag(kDequantizeAllVar);
  return value;
}
bool dequantize_all_f16() {
  thread_local const bool value = env_flag(kDequantizeAllF16Var);
  return value;
}

// The m x k activation values of a contiguous layout, from its start offset.
template <class T>
std::span<const T> activations(std::span<const T> all, const Layout& l, std::size_t count) {
  if (l.start_offset() > all.size() || all.size() - l.start_offset() < count) {
    throw Panic("qmatmul: the activation storage is shorter than its layout");
  }
  return all.subspan(l.start_offset(), count);
}

}  // namespace

std::string QMatMulOp::name() const { return "qmatmul"; }

Result<std::pair<CpuStorage, Shape>> QMatMulOp::cpu_fwd(const CpuStorage& s,
                                                        const Layout& l) const {
  if (!l.is_contiguous()) {
    return tl::unexpected(Error::msg("input tensor is not contiguous " + to_string(l)));
  }
  const auto [n, k] = TRY(weight_.shape().dims2());
  const std::vector<std::size_t>& dims = l.dims();
  if (dims.size() < 2) {
    return tl::unexpected(Error::msg("input tensor has only one dimension " + to_string(l)));
  }
  if (dims.back() != k) {
    return tl::unexpected(Error::msg("input tensor " + to_string(l) + " incompatible with " +
                                     to_string(weight_.shape())));
  }
  std::vector<std::size_t> out_dims = dims;
  out_dims.back() = n;
  std::size_t m = 1;
  for (std::size_t i = 0; i + 1 < dims.size(); ++i) m *= dims[i];
  const Mkn mkn{m, k, n};
  const QuantizedType& w = weight_.storage().cpu();

  switch (s.dtype()) {
    case DType::F32: {
      const auto lhs = activations(TRY(cpu_storage_as_slice<float>(s)), l, m * k);
      Vec<float> out(m * n);
      if (!try_matmul_f32(w, weight_.packed_cache(), mkn, lhs, out)) {
        std::fill(out.begin(), out.end(), 0.0f);
        TRY(w.matmul_t(mkn, lhs, out));
      }
      return std::pair(CpuStorage::from_vec(std::move(out)), Shape(std::move(out_dims)));
    }
    case DType::BF16: {
      const auto lhs = activations(TRY(cpu_storage_as_slice<bf16>(s)), l, m * k);
      const Vec<float> wide = widen_bf16(lhs);
      Vec<float> out(m * n);
      if (!try_matmul_f32(w, weight_.packed_cache(), mkn, wide, out)) {
        std::fill(out.begin(), out.end(), 0.0f);
        TRY(w.matmul_t(mkn, wide, out));
      }
      return std::pair(CpuStorage::from_vec(narrow_bf16(out)), Shape(std::move(out_dims)));
    }
    case DType::F16: {
      const auto lhs = activations(TRY(cpu_storage_as_slice<f16>(s)), l, m * k);
      Vec<f16> out(m * n);
      std::fill(out.begin(), out.end(), f16::from_bits(0));
      TRY(w.matmul_t_f16(mkn, lhs, out));
      return std::pair(CpuStorage::from_vec(std::move(out)), Shape(std::move(out_dims)));
    }
    default:
      return tl::unexpected(Error::msg("Expected f32/f16/bf16"));
  }
}

Result<std::pair<CudaStorage, Shape>> QMatMulOp::cuda_fwd(const CudaStorage&,
                                                          const Layout&) const {
  return tl::unexpected(Error::msg("Cannot call cuda matmul on non cuda QTensor"));
}

Result<std::pair<MetalStorage, Shape>> QMatMulOp::metal_fwd(const MetalStorage&,
                                                            const Layout&) const {
  return tl::unexpected(Error::msg("Cannot call metal matmul on non metal QTensor"));
}

Result<std::optional<Tensor>> QMatMulOp::bwd(const Tensor&, const Tensor&, const Tensor&) const {
  return tl::unexpected(Error::backward_not_supported("qmatmul"));
}

Result<Tensor> qmatmul(const QTensor& weight, const Tensor& xs) {
  const QMatMulOp op(weight);
  auto [guard, layout] = xs.storage_and_layout();
  auto [storage, shape] = TRY(guard->apply_op1(layout, op));
  return from_storage(std::move(storage), std::move(shape), BackpropOp(), false);
}

Result<QMatMul> QMatMul::from_arc(std::shared_ptr<const QTensor> qtensor) {
  const GgmlDType t = qtensor->dtype();
  if (t == GgmlDType::F32 || t == GgmlDType::F16 || t == GgmlDType::BF16 || dequantize_all()) {
    Tensor w = TRY(qtensor->dequantize(qtensor->device()));
    return QMatMul(Kind::Tensor, nullptr, std::move(w));
  }
  if (dequantize_all_f16()) {
    Tensor w = TRY(qtensor->dequantize_f16(qtensor->device()));
    return QMatMul(Kind::TensorF16, nullptr, std::move(w));
  }
  return QMatMul(Kind::QTensor, std::move(qtensor), std::nullopt);
}

Result<QMatMul> QMatMul::from_qtensor(QTensor qtensor) {
  return from_arc(std::make_shared<const QTensor>(std::move(qtensor)));
}

Result<Tensor> QMatMul::forward(const Tensor& xs) const {
  if (kind_ == Kind::QTensor) return qmatmul(*qtensor_, xs);
  // The dense weight (n, k) broadcast over xs's batch dimensions and
  // transposed: a view, nothing is copied.
  const Tensor& w = *dense_;
  Tensor rhs = w;
  const std::vector<std::size_t>& d = xs.dims();
  if (d.size() == 4) {
    rhs = TRY(w.broadcast_left(Shape{d[0], d[1]}));
  } else if (d.size() == 3) {
    rhs = TRY(w.broadcast_left(Shape{d[0]}));
  }
  rhs = TRY(rhs.t());
  if (kind_ == Kind::Tensor) return detail::dense_matmul(xs, rhs);
  const Tensor y = TRY(detail::dense_matmul(TRY(xs.to_dtype(DType::F16)), rhs));
  return y.to_dtype(xs.dtype());
}

Result<Tensor> QMatMul::dequantize_f16() const {
  switch (kind_) {
    case Kind::QTensor:
      return qtensor_->dequantize_f16(qtensor_->device());
    case Kind::Tensor:
      return dense_->to_dtype(DType::F16);
    case Kind::TensorF16:
      return *dense_;
  }
  throw Panic("QMatMul kind out of range");
}

Result<Tensor> QMatMul::indexed_moe_forward(const Tensor& x, const Tensor& ids) const {
  if (kind_ == Kind::QTensor) return qtensor_->indexed_moe_forward(x, ids);
  return tl::unexpected(Error::msg("Not implemented!"));
}

}  // namespace tessra_core
