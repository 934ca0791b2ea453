#include "corrin_quant/utils.h"

namespace corrin_quant {

QuantizeOntoGuard::QuantizeOntoGuard() : lock_(std::make_shared<std::mutex>()) {}

QuantizeOntoGuard QuantizeOntoGuard::with_module_key(std::string key) const {
  QuantizeOntoGuard g = *this;
  g.module_key_ = std::make_shared<const std::string>(std::move(key));
  return g;
}

QuantizeOntoGuard QuantizeOntoGuard::with_requested(std::string requested) const {
  QuantizeOntoGuard g = *this;
  g.requested_ = std::make_shared<const std::string>(std::move(requested));
  return g;
}

QuantizeOntoGuard QuantizeOntoGuard::with_report(std::shared_ptr<QuantizationReport> report) const {
  QuantizeOntoGuard g = *this;
  g.report_ = std::move(report);
  return g;
}

std::unique_lock<std::mutex> QuantizeOntoGuard::acquire(tessra_core::Device) const {
  return std::unique_lock<std::mutex>(*lock_);
}

}  // namespace corrin_quant
