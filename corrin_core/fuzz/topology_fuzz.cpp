// Arbitrary bytes as a layer topology file: the reader must give a topology or
// an error, never crash, hang or allocate without bound; a topology it gives
// must be consistent with its override list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "topology/topology.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto topo = corrin_core::Topology::from_str(text);
  if (!topo) {
    (void)topo.error().message();
    return 0;
  }
  if (topo->layers.size() > corrin_core::kMaxTopologyLayers) std::abort();
  for (const auto& o : topo->immediate_overrides()) {
    if (o.pattern.has_value() == o.layers.has_value()) std::abort();
    if (!o.device && !o.isq) std::abort();
    if (o.layers && o.layers->second != o.layers->first + 1) std::abort();
    if (o.pattern) (void)o.pattern->search("model.layers.0.mlp.up_proj.weight");
  }
  return 0;
}
