#include "corrin_quant/imatrix.h"

#include <mutex>
#include <string>

#include "tessra_core/shape.h"

namespace corrin_quant {

using tessra_core::Device;
using tessra_core::DType;
using tessra_core::Error;
using tessra_core::Result;
using tessra_core::Shape;
using tessra_core::Tensor;

Result<void> ImatrixLayerStats::enable(std::size_t in, Device device) {
  Tensor zeros = TRY(Tensor::zeros(Shape{in}, DType::F32, device));
  std::unique_lock lock(mu_);
  state_ = Dense{std::move(zeros), 0, 0};
  return {};
}

Result<void> ImatrixLayerStats::enable_routed(std::size_t experts, std::size_t in, Device device) {
  std::unique_lock lock(mu_);
  state_ = Routed{in, std::vector<double>(experts * in, 0.0), std::vector<std::size_t>(experts, 0),
                  device};
  return {};
}

Result<void> ImatrixLayerStats::process(const Tensor& x) const {
  {
    std::shared_lock lock(mu_);
    if (!std::holds_alternative<Dense>(state_)) return {};
  }
  if (x.rank() == 0) return tl::unexpected(Error::unexpected_rank(1, 0, x.shape()));
  const std::size_t in = x.dims().back();
  const std::size_t rows = in == 0 ? 0 : x.elem_count() / in;
  const Tensor flat = TRY(x.reshape(Shape{rows, in}));
  const Tensor col_sums = TRY(TRY(TRY(flat.to_dtype(DType::F32)).sqr()).sum(0));
  std::unique_lock lock(mu_);
  // Collection may have been switched off or restarted in between.
  auto* d = std::get_if<Dense>(&state_);
  if (!d) return {};
  Tensor sums = TRY(d->sums.add(TRY(col_sums.to_device(d->sums.device()))));
  d->sums = std::move(sums);
  d->rows += rows;
  d->calls += 1;
  return {};
}

Result<void> ImatrixLayerStats::process_routed(const Tensor& x, const Tensor& indices) const {
  {
    std::shared_lock lock(mu_);
    if (!std::holds_alternative<Routed>(state_)) return {};
  }
  if (x.rank() != 2 && x.rank() != 3) {
    return tl::unexpected(
        Error::msg("process_routed expects rank 2 or 3 input, got " + std::to_string(x.rank())));
  }
  const std::size_t h = x.dims().back();
  const std::size_t rows = x.rank() == 2 ? x.dims()[0] : x.dims()[0] * x.dims()[1];
  const std::vector<float> xv =
      TRY(TRY(TRY(x.to_dtype(DType::F32)).flatten_all()).to_vec1<float>());
  const std::vector<double> ids =
      TRY(TRY(TRY(indices.to_dtype(DType::F64)).flatten_all()).to_vec1<double>());
  // Rank 2: every token row goes to each of its k experts; rank 3: one row
  // per (token, slot), so k = 1 per row.
  if (rows == 0) return {};
  const std::size_t k = x.rank() == 2 ? ids.size() / rows : 1;
  if (ids.size() != rows * k || (x.rank() == 3 && ids.size() != rows)) {
    return tl::unexpected(Error::unexpected_shape("process_routed: indices do not match the input",
                                                  Shape{rows, k}, indices.shape()));
  }
  std::unique_lock lock(mu_);
  auto* r = std::get_if<Routed>(&state_);
  if (!r) return {};
  if (r->in != h) {
    return tl::unexpected(Error::unexpected_shape("process_routed: input width", Shape{r->in},
                                                  x.shape()));
  }
  const std::size_t experts = r->counts.size();
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t j = 0; j < k; ++j) {
      const double e = ids[row * k + j];
      if (!(e >= 0) || e >= double(experts)) {
        return tl::unexpected(Error::invalid_index("process_routed", std::size_t(e < 0 ? 0 : e), experts));
      }
      const std::size_t ei = std::size_t(e);
      for (std::size_t i = 0; i < h; ++i) {
        const double v = xv[row * h + i];
        r->sums[ei * h + i] += v * v;
      }
      r->counts[ei] += 1;
    }
  }
  return {};
}

bool ImatrixLayerStats::is_enabled() const {
  std::shared_lock lock(mu_);
  return !std::holds_alternative<std::monostate>(state_);
}

std::optional<ImatrixStatsSnapshot> ImatrixLayerStats::snapshot() const {
  std::shared_lock lock(mu_);
  const auto* d = std::get_if<Dense>(&state_);
  if (!d) return std::nullopt;
  return ImatrixStatsSnapshot{d->sums, d->rows, d->calls};
}

void ImatrixLayerStats::clear() {
  std::unique_lock lock(mu_);
  state_ = std::monostate{};
}

Result<Tensor> ImatrixLayerStats::compute_imatrix() const {
  std::shared_lock lock(mu_);
  if (const auto* d = std::get_if<Dense>(&state_)) {
    if (d->rows == 0) return tl::unexpected(Error::msg("No activations were recorded for this layer."));
    return d->sums.affine(double(d->calls) / double(d->rows), 0.0);
  }
  if (const auto* r = std::get_if<Routed>(&state_)) {
    std::size_t total = 0;
    for (std::size_t c : r->counts) total += c;
    if (total == 0) return tl::unexpected(Error::msg("No activations were recorded for this layer."));
    tessra_core::Vec<float> out(r->sums.size());
    for (std::size_t e = 0; e < r->counts.size(); ++e) {
      const double n = double(r->counts[e] == 0 ? 1 : r->counts[e]);
      for (std::size_t i = 0; i < r->in; ++i) out[e * r->in + i] = float(r->sums[e * r->in + i] / n);
    }
    const std::size_t len = out.size();
    return Tensor::from_vec<float>(std::move(out), Shape{len}, r->device);
  }
  return tl::unexpected(Error::msg("Layer stats were deinitialized!"));
}

}  // namespace corrin_quant
