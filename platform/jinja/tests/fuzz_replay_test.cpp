// Replays the fuzzer's seed corpus and every input it saved as a finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "../fuzz/render_input.h"
#include "test_util.h"

namespace jinja {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

const fs::path fuzz_dir() { return testing::source_dir() / "platform/jinja/fuzz"; }

TEST(JinjaFuzzRegressions, EverySavedInputIsHandled) {
  const fs::path dir = fuzz_dir() / "regressions";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  for (const fs::path& p : files_in(dir)) {
    SCOPED_TRACE(p.string());
    const std::string bytes = testing::read_file(p);
    (void)fuzz::render_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(JinjaFuzzRegressions, SeedCorpusTemplatesParse) {
  const auto files = files_in(fuzz_dir() / "corpus");
  EXPECT_GE(files.size(), 10u);
  for (const fs::path& p : files) {
    SCOPED_TRACE(p.string());
    const std::string bytes = testing::read_file(p);
    EXPECT_TRUE(fuzz::render_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).parsed);
  }
}

}  // namespace
}  // namespace jinja
