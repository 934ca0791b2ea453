// Replays the cloud fuzzer's seeds and every saved regression through the
// same harness.
#include <gtest/gtest.h>

#include "../../fuzz/cloud_harness.h"
#include "fuzz_replay.h"

namespace {

TEST(CloudFuzzInputs, ReplayWithoutFault) {
  const int replayed = zorel_test::replay_fuzz_inputs(
      {"zorel_zorel_lib/fuzz/cloud_corpus",
       "zorel_zorel_lib/fuzz/cloud_regressions"},
      zorel_fuzz::cloud_one);
  if (replayed < 0) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
  EXPECT_GE(replayed, 5);
}

}  // namespace
