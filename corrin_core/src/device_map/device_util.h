// Small device facts the mapping code needs: table keys, display forms,
// memory figures and the engine's once-only info log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tessra_core/device.h"
#include "tessra_core/error.h"

namespace corrin_core {

using tessra_core::Device;
using tessra_core::DeviceLocation;
using tessra_core::Result;

// The CPU gives Cpu; the placeholder graphics kinds carry ordinal 0.
DeviceLocation location_of(Device d);
// Display form: "cpu", "cuda[0]", "metal[0]".
std::string device_pretty_repr(Device d);
// Both the CPU, or graphics devices of one kind at the same location.
bool devices_match(Device a, Device b);

// A device's memory in bytes.
struct MemoryUsage {
  uint64_t total = 0;
  uint64_t available = 0;
};
// The CPU's figures come from /proc/meminfo; the graphics kinds fail.
[[nodiscard]] Result<MemoryUsage> query_memory(Device d);
// Swappable in tests: the query that mapping code uses.
using MemoryQuery = std::function<Result<MemoryUsage>(Device)>;

// Logs `msg` at info level on the engine's log target the first time that exact
// text is seen in the process. Thread-safe.
void once_log_info(const std::string& msg);
void log_info(const std::string& msg);
void log_warn(const std::string& msg);

}  // namespace corrin_core
