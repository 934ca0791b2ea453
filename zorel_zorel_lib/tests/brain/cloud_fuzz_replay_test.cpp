// Replays the cloud fuzzer's seeds and every saved regression through the
// same harness.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/cloud_harness.h"

namespace {

TEST(CloudFuzzInputs, ReplayWithoutFault) {
  const char* src = std::getenv("ZOREL_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
  int replayed = 0;
  for (const char* dir : {"zorel_zorel_lib/fuzz/cloud_corpus", "zorel_zorel_lib/fuzz/cloud_regressions"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(src) / dir, ec)) {
      if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      std::string bytes = s.str();
      zorel_fuzz::cloud_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 5);
}

}  // namespace
