// The engine's process-wide performance switches, read from the environment.
#pragma once

namespace corrin_core {

// "1", "on", "yes", "true", "TRUE" -> true; "0", "no", "off", "false",
// "FALSE" -> false; anything else (or unset) -> the default.
bool env_flag(const char* name, bool default_value);
// CORRIN_CUDA_GRAPHS, default true; read once per process.
bool cuda_graphs_enabled();

}  // namespace corrin_core
