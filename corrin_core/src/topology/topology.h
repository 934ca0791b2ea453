// The layer topology: an optional YAML file that states, per decoder layer or
// per weight-name pattern, the in-situ quantization type and the device.
// A built Topology is immutable and may be read from any thread; copies share
// the compiled patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessra_core/device.h"
#include "tessra_core/error.h"
#include "topology/isq_names.h"

namespace corrin_core {

using tessra_core::Device;
using tessra_core::Result;

// A compiled regular expression (PCRE2 syntax) over full weight names.
class WeightNamePattern {
 public:
  // Fails with the engine's message (offset and reason) when it does not compile.
  [[nodiscard]] static Result<WeightNamePattern> compile(std::string_view pattern);
  // True when the expression is found anywhere in `name` (a search).
  bool search(std::string_view name) const;
  const std::string& pattern() const;

 private:
  struct Compiled;
  explicit WeightNamePattern(std::shared_ptr<const Compiled> c) : compiled_(std::move(c)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// Validated settings of one layer or pattern entry.
struct LayerTopology {
  std::optional<IsqType> isq;
  std::optional<Device> device;
};

// One override of immediate in-situ quantization: exactly one of `pattern`
// and `layers` ([first, second) half-open), and at least one of device and
// type. Kept here until the quantization runtime's own record is merged in.
struct ImmediateIsqOverride {
  std::optional<WeightNamePattern> pattern;
  std::optional<std::pair<std::size_t, std::size_t>> layers;
  std::optional<Device> device;
  std::optional<IsqType> isq;
};

// Topology layer lists longer than this are refused instead of allocated.
inline constexpr std::size_t kMaxTopologyLayers = std::size_t{1} << 20;

struct Topology {
  // Indexed by layer; an absent item has no setting for that layer.
  std::vector<std::optional<LayerTopology>> layers;
  // Pattern entries in file order.
  std::vector<std::pair<WeightNamePattern, LayerTopology>> patterns;

  [[nodiscard]] static Result<Topology> from_str(std::string_view text);
  // No path: no topology and no file touched.
  [[nodiscard]] static Result<std::optional<Topology>> from_option_path(
      const std::optional<std::string>& path);

  // Patterns last-written first, then one override per set layer, ascending.
  std::vector<ImmediateIsqOverride> immediate_overrides() const;
};

}  // namespace corrin_core
