// Replays the tool-call fuzz target's seed corpus and every saved regression
// input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/tool_parsers_fuzz_one.h"

namespace {

TEST(ToolParsersFuzzReplay, SeedsAndRegressionsRunClean) {
  const char* root = std::getenv("ZOREL_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
  const std::filesystem::path base = std::filesystem::path(root) / "corrin_core/fuzz";
  std::size_t n = 0;
  for (const char* dir : {"corpus", "regressions"}) {
    if (!std::filesystem::exists(base / dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(base / dir)) {
      if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(e.path().string());
      EXPECT_EQ(corrin_core::fuzz::run_one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
      ++n;
    }
  }
  EXPECT_GE(n, 7u);
}

}  // namespace
