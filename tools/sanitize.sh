#!/usr/bin/env bash
# Builds the tests of the code that reads outside data with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs them through ctest: the tensor
# library's readers, quantized block codecs and indexing kernels (the subset
# named by SANITIZE_TESTS in tessra_core/CMakeLists.txt), and the packages that
# parse outside input (model files and chat templates, tokenizers, templates,
# the model hub's answers, the application's commands and settings). Any
# sanitizer finding (out-of-bounds access, use after free, leak, undefined
# behaviour) fails the run with a non-zero status.
#
#   tools/sanitize.sh [extra ctest arguments...]
#
# SANITIZE_BUILD_DIR (default build-asan) and SANITIZE_JOBS (default: the
# number of processors) tune it. The build is -O1 with line tables only, which
# keeps a 2-core CI run short while stack traces still name file and line.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${SANITIZE_BUILD_DIR:-build-asan}"
jobs="${SANITIZE_JOBS:-$(nproc)}"
targets=(tessra_core_tests corrin_core_tests platform_tokenizers_tests platform_jinja_tests
  platform_hub_tests zorel_zorel_lib_tests)

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DZOREL_SANITIZE=ON -DZOREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

# Every finding is fatal: ASan stops at the first error, UBSan reports are
# made non-recoverable at compile time and, for checks that still recover,
# halt here as well.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:exitcode=23${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=24${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# One ctest run per test binary's folder: the folders also hold test binaries
# this pass does not build.
for t in "${targets[@]}"; do
  dir="$(dirname "$(find "$build" -name "$t" -type f -perm -u+x | head -n1)")"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@"
done
