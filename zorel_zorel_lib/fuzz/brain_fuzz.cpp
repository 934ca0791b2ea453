// libFuzzer target: the brain's readers of files, model answers and streamed
// text.
#include "brain_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorel_fuzz::brain_one(data, size);
  return 0;
}
