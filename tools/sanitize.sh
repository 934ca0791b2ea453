#!/usr/bin/env bash
# Builds tessra_core's test binary with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it through ctest. Any sanitizer finding
# (out-of-bounds access, use after free, leak, undefined behaviour) fails the
# run with a non-zero status.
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

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DZOREL_SANITIZE=ON -DZOREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tessra_core_tests -j "$jobs"

# Every finding is fatal: ASan stops at the first error, UBSan reports are
# made non-recoverable at compile time and, for checks that still recover,
# halt here as well.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:exitcode=23${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=24${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

ctest --test-dir "$build/tessra_core" -j "$jobs" --output-on-failure --no-tests=error "$@"
