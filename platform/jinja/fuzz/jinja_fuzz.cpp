// libFuzzer target for the template parser and renderer. Any crash, leak,
// hang or undefined behaviour is a finding; errors returned as values are
// expected.
#include <cstddef>
#include <cstdint>

#include "render_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)jinja::fuzz::render_input(data, size);
  return 0;
}
