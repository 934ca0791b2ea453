#include "utils/normal.h"

#include <mutex>
#include <set>

#include "tessra_core/tensor.h"
#include "utils/log_target.h"

namespace corrin_core::utils {

using tessra_core::DType;
using tessra_core::Error;
using tessra_core::ErrorKind;

namespace {

// Logs a text at info level the first time it is seen in this process.
void once_log_info(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mu);
    if (!seen.insert(text).second) return;
  }
  log_target("corrin_core::utils::normal")->info("{}", text);
}

// The probe failures that only rule a candidate out.
bool tolerated(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::UnsupportedDTypeForOp:
    case ErrorKind::InvalidIndex:
    case ErrorKind::WithBacktrace:
    case ErrorKind::Message:
      return true;
    default:
      return false;
  }
}

tessra_core::Result<DType> chosen(DType d) {
  once_log_info("DType selected is " + std::string(tessra_core::to_string(d)) + ".");
  return d;
}

}  // namespace

std::optional<ModelDType> ModelDType::parse(std::string_view text) {
  if (text == "auto") return ModelDType(Value::Auto);
  if (text == "bf16") return ModelDType(Value::BF16);
  if (text == "f16") return ModelDType(Value::F16);
  if (text == "f32") return ModelDType(Value::F32);
  return std::nullopt;
}

std::string_view ModelDType::text() const {
  switch (value_) {
    case Value::Auto: return "auto";
    case Value::BF16: return "bf16";
    case Value::F16: return "f16";
    case Value::F32: return "f32";
  }
  return "auto";
}

tessra_core::Result<DType> ModelDType::try_into_dtype(
    std::span<const tessra_core::Device> devices) const {
  switch (value_) {
    case Value::BF16: return chosen(DType::BF16);
    case Value::F16: return chosen(DType::F16);
    case Value::F32: return chosen(DType::F32);
    case Value::Auto: break;
  }
  bool any_gpu = false;
  for (const auto& d : devices) any_gpu |= !d.is_cpu();
  if (!any_gpu) return chosen(DType::F32);
  for (DType candidate : {DType::BF16, DType::F16}) {
    std::vector<Error> failures;
    for (const auto& d : devices) {
      auto zeros = tessra_core::Tensor::zeros({2, 2}, candidate, d);
      if (!zeros) return tl::unexpected(zeros.error());
      auto product = zeros->matmul(*zeros);
      if (!product) failures.push_back(product.error());
    }
    if (failures.empty()) return chosen(candidate);
    for (const auto& e : failures)
      if (!tolerated(e)) return tl::unexpected(e);
  }
  return chosen(DType::F32);
}

}  // namespace corrin_core::utils
