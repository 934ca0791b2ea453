// libFuzzer target: what the update service and the build hand the
// self-update (signatures, keys, replies, versions, compressed bundles).
#include "update_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorel_fuzz::run_update_input(data, size);
  return 0;
}
