#include "support/env.h"

#include <cstdlib>
#include <string_view>

#include "support/utf8.h"

namespace tessra_core {

std::optional<std::string> read_env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_env_var(const char* name) {
  std::optional<std::string> value = read_env_bytes(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tessra_core
