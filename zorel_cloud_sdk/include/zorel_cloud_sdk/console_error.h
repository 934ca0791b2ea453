// The error of every console operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorel_cloud_sdk {

struct ZorelError {
  enum class Kind { NotFound, Unauthorized, Failed };
  Kind kind = Kind::Failed;
  std::optional<std::uint16_t> status;  // only for Failed

  static ZorelError not_found() { return {Kind::NotFound, std::nullopt}; }
  static ZorelError unauthorized() { return {Kind::Unauthorized, std::nullopt}; }
  static ZorelError failed(std::optional<std::uint16_t> status = std::nullopt) { return {Kind::Failed, status}; }

  // "not found", "unauthorized", "failed", "failed with status 500".
  std::string message() const;
  bool operator==(const ZorelError&) const = default;
};

}  // namespace zorel_cloud_sdk
