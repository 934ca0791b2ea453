// Replays a fuzz target's seeds and saved regressions through its harness, so
// that every input that once found a fault is run by the unit tests too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace zorel_test {

// Feeds every file of `dirs` (folders under the source tree, hidden files
// skipped) to `one(data, size)`. Returns how many were fed, or -1 when
// ZOREL_SOURCE_DIR is not set.
template <class F>
int replay_fuzz_inputs(std::initializer_list<const char*> dirs, F one) {
  const char* src = std::getenv("ZOREL_SOURCE_DIR");
  if (!src) return -1;
  int replayed = 0;
  for (const char* dir : dirs) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(src) / dir;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      const std::string bytes = s.str();
      one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  return replayed;
}

}  // namespace zorel_test
