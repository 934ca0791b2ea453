// libFuzzer target for the tokenizers: see tokenizers_fuzz_one.h.
#include "tokenizers_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tokenizers::fuzz::run_one(data, size);
}
