// Replays the command fuzzer's seeds and every saved regression through the
// same harness: each must be answered, and nothing ungranted may run.
#include <gtest/gtest.h>

#include "../../fuzz/command_harness.h"
#include "fuzz_replay.h"

namespace {

TEST(CommandFuzzInputs, ReplayWithoutFault) {
  const int replayed = zorel_test::replay_fuzz_inputs(
      {"zorel_zorel_lib/fuzz/corpus",
       "zorel_zorel_lib/fuzz/regressions"},
      zorel_fuzz::run_one);
  if (replayed < 0) GTEST_SKIP() << "ZOREL_SOURCE_DIR is not set";
  EXPECT_GT(replayed, 0);
}

}  // namespace
