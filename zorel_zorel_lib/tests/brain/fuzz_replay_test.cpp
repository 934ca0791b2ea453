// Replays the brain fuzzer's seeds and every saved regression through the
// same harness.
#include <gtest/gtest.h>

#include "../../fuzz/brain_harness.h"
#include "fuzz_replay.h"

namespace {

TEST(BrainFuzzInputs, ReplayWithoutFault) {
  const int replayed = zorel_test::replay_fuzz_inputs(
      {"zorel_zorel_lib/fuzz/brain_corpus",
       "zorel_zorel_lib/fuzz/brain_regressions"},
      zorel_fuzz::brain_one);
  if (replayed < 0) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
  EXPECT_GE(replayed, 6);
}

}  // namespace
