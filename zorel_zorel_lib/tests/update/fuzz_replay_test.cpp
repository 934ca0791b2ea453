// Replays the update fuzzer's seeds and every saved regression: each must be
// read without a fault.
#include <gtest/gtest.h>

#include "../../fuzz/update_harness.h"
#include "fuzz_replay.h"

namespace {

TEST(UpdateFuzzInputs, ReplayWithoutFault) {
  const int replayed = zorel_test::replay_fuzz_inputs(
      {"zorel_zorel_lib/fuzz/update_corpus",
       "zorel_zorel_lib/fuzz/update_regressions"},
      zorel_fuzz::run_update_input);
  if (replayed < 0) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
  EXPECT_GT(replayed, 0);
}

}  // namespace
