// A tool record for the tool-call tests: a name, an optional strict flag and
// optional JSON-schema parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corrin_core/tools.h"

namespace corrin_core {

inline Tool tool(std::string name, std::optional<bool> strict = std::nullopt,
                 std::optional<nlohmann::json> parameters = std::nullopt) {
  Tool t;
  t.function.name = std::move(name);
  t.function.strict = strict;
  if (parameters) {
    std::map<std::string, nlohmann::json> m;
    for (const auto& [k, v] : parameters->items()) m[k] = v;
    t.function.parameters = std::move(m);
  }
  return t;
}

}  // namespace corrin_core
