#include "quarnet_network/environment.h"

#include <cstdlib>

namespace quarnet_network {

std::string_view to_string(Environment env) {
  return env == Environment::Dev ? "dev" : "production";
}

Environment environment_from_value(std::optional<std::string_view> value) {
  return value && *value == "dev" ? Environment::Dev : Environment::Production;
}

Environment environment_from_env() {
  // A value that is not valid UTF-8 cannot equal "dev", so it selects
  // Production like an unset variable without a separate check.
  const char* raw = std::getenv("DRAVIK_ENVIRONMENT");
  if (raw == nullptr) return Environment::Production;
  return environment_from_value(std::string_view(raw));
}

}  // namespace quarnet_network
