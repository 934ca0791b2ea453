// libFuzzer target: the readers of the cloud services' answers.
#include "cloud_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorel_fuzz::cloud_one(data, size);
  return 0;
}
