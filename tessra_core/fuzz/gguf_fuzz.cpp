// libFuzzer target for the GGUF reader: reads the input as a whole file, then
// asks every tensor for its byte range and reads each byte of it, and renders
// every metadata value and error. Any crash, over-read or undefined behaviour
// is a finding; ordinary refusals are expected.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessra_core/io/gguf_file.h"

using namespace tessra_core;
using namespace tessra_core::gguf_file;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  auto content = Content::read(file);
  if (!content) {
    (void)content.error().message();
    return 0;
  }
  volatile uint8_t sink = 0;
  for (const auto& [name, info] : content->tensor_infos) {
    auto bytes = info.bytes(file, content->data_offset);
    if (!bytes) {
      (void)bytes.error().message();
      continue;
    }
    uint8_t x = 0;
    for (uint8_t b : *bytes) x ^= b;
    sink = sink ^ x;
  }
  for (const auto& [key, value] : content->metadata) {
    (void)debug_text(value);
    (void)value.to_u64();
    if (auto v = value.to_vec()) (void)v->size();
  }
  (void)sink;
  return 0;
}
