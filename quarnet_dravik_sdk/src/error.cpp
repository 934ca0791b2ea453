#include "quarnet_dravik_sdk/error.h"

#include <fmt/format.h>

namespace quarnet_dravik_sdk {

std::string DravikError::message() const {
  if (const auto* r = std::get_if<Request>(&kind_)) return fmt::format("request failed: {}", r->text);
  const auto& a = std::get<Api>(kind_);
  return fmt::format("DravIK API error {}: {}", a.status, a.message);
}

}  // namespace quarnet_dravik_sdk
