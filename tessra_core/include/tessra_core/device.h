// Where a tensor's storage lives. Only the CPU computes; the CUDA and Metal kinds
// exist so every layer can name them, and their operations always fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tessra_core {

// The one list of device kinds; Device, DeviceLocation and Storage name it.
enum class DeviceKind : uint8_t { Cpu, Cuda, Metal };

// The record of a placeholder GPU device (CUDA or Metal): empty, never computes.
template <DeviceKind K>
struct PlaceholderDevice {
  friend bool operator==(const PlaceholderDevice&, const PlaceholderDevice&) = default;
};
using CudaDevice = PlaceholderDevice<DeviceKind::Cuda>;
using MetalDevice = PlaceholderDevice<DeviceKind::Metal>;

// A device value: one tag, the payloads are empty records.
class Device {
 public:
  using Kind = DeviceKind;

  constexpr Device() = default;
  static constexpr Device cpu() { return Device(Kind::Cpu); }
  static constexpr Device cuda() { return Device(Kind::Cuda); }
  static constexpr Device metal() { return Device(Kind::Metal); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_cpu() const { return kind_ == Kind::Cpu; }
  constexpr bool is_cuda() const { return kind_ == Kind::Cuda; }
  constexpr bool is_metal() const { return kind_ == Kind::Metal; }

  friend constexpr bool operator==(Device, Device) = default;

 private:
  constexpr explicit Device(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Cpu;
};

// The comparable, hashable key of per-device tables.
struct DeviceLocation {
  using Kind = DeviceKind;
  Kind kind = Kind::Cpu;
  std::size_t gpu_id = 0;  // meaningful for Cuda and Metal only

  static constexpr DeviceLocation cpu() { return {Kind::Cpu, 0}; }
  static constexpr DeviceLocation cuda(std::size_t id) { return {Kind::Cuda, id}; }
  static constexpr DeviceLocation metal(std::size_t id) { return {Kind::Metal, id}; }

  friend constexpr bool operator==(const DeviceLocation& a, const DeviceLocation& b) {
    return a.kind == b.kind && (a.kind == Kind::Cpu || a.gpu_id == b.gpu_id);
  }
};

// The Metal placeholder's error: one variant holding a text.
struct MetalError {
  std::string message;
};

std::string to_string(Device d);                // "Cpu", "Cuda(CudaDevice)", "Metal(MetalDevice)"
std::string to_string(const DeviceLocation& l);  // "Cpu", "Cuda { gpu_id: 3 }", ...
std::string to_string(const MetalError& e);      // display text: the message itself

}  // namespace tessra_core

template <>
struct std::hash<tessra_core::DeviceLocation> {
  std::size_t operator()(const tessra_core::DeviceLocation& l) const noexcept {
    std::size_t id = l.kind == tessra_core::DeviceLocation::Kind::Cpu ? 0 : l.gpu_id;
    return (id * 0x9E3779B97F4A7C15ull) ^ static_cast<std::size_t>(l.kind);
  }
};
