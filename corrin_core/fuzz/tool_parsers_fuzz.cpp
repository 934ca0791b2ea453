// libFuzzer target for the tool-call readers: see tool_parsers_fuzz_one.h.
#include "tool_parsers_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return corrin_core::fuzz::run_one(data, size);
}
