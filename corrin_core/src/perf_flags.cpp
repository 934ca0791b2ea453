#include "perf_flags.h"

#include <cstdlib>
#include <string_view>

namespace corrin_core {

bool env_flag(const char* name, bool default_value) {
  const char* raw = std::getenv(name);
  if (!raw) return default_value;
  const std::string_view v(raw);
  if (v == "1" || v == "on" || v == "yes" || v == "true" || v == "TRUE") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false" || v == "FALSE") return false;
  return default_value;
}

bool cuda_graphs_enabled() {
  static const bool enabled = env_flag("CORRIN_CUDA_GRAPHS", true);
  return enabled;
}

}  // namespace corrin_core
