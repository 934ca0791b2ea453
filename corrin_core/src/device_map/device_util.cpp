#include "device_map/device_util.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "utils/log_target.h"

namespace corrin_core {

using tessra_core::Error;

DeviceLocation location_of(Device d) {
  switch (d.kind()) {
    case Device::Kind::Cuda: return DeviceLocation::cuda(0);
    case Device::Kind::Metal: return DeviceLocation::metal(0);
    default: return DeviceLocation::cpu();
  }
}

std::string device_pretty_repr(Device d) {
  switch (d.kind()) {
    case Device::Kind::Cuda: return "cuda[0]";
    case Device::Kind::Metal: return "metal[0]";
    default: return "cpu";
  }
}

bool devices_match(Device a, Device b) { return location_of(a) == location_of(b); }

Result<MemoryUsage> query_memory(Device d) {
  if (d.is_cuda()) return tl::unexpected(Error::msg("Cannot query memory for CUDA device"));
  if (d.is_metal()) return tl::unexpected(Error::msg("Cannot query memory for Metal device"));
  std::ifstream in("/proc/meminfo");
  if (!in) return tl::unexpected(Error::msg("cannot read /proc/meminfo"));
  MemoryUsage m;
  bool total = false, avail = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    uint64_t kb = 0;
    ls >> key >> kb;
    if (key == "MemTotal:") m.total = kb * 1024, total = true;
    else if (key == "MemAvailable:") m.available = kb * 1024, avail = true;
  }
  if (!total || !avail) return tl::unexpected(Error::msg("/proc/meminfo lacks MemTotal or MemAvailable"));
  return m;
}

void once_log_info(const std::string& msg) {
  static std::mutex mu;
  static std::unordered_set<std::string> seen;
  {
    std::lock_guard lock(mu);
    if (!seen.insert(msg).second) return;
  }
  engine_logger().info("{}", msg);
}

void log_info(const std::string& msg) { engine_logger().info("{}", msg); }
void log_warn(const std::string& msg) { engine_logger().warn("{}", msg); }

}  // namespace corrin_core
