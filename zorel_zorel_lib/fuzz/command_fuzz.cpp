// libFuzzer target: command names and payloads from the page, dispatched
// without a window.
#include "command_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorel_fuzz::run_one(data, size);
  return 0;
}
