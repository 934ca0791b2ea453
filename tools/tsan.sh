#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer in their own build folder
# and runs them. Any reported data race or lock-order inversion fails the run.
#
#   tools/tsan.sh [extra ctest arguments...]
#
# TSAN_BUILD_DIR (default build-tsan) and TSAN_JOBS (default: the number of
# processors) tune it. Add further concurrency test binaries to `targets`.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${TSAN_BUILD_DIR:-build-tsan}"
jobs="${TSAN_JOBS:-$(nproc)}"
targets=(platform_rt_tests)

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DZOREL_SANITIZE=OFF -DZOREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

# ctest names tests by suite, so select the binaries' tests through their
# folders instead: one ctest run per test binary's folder.
for t in "${targets[@]}"; do
  dir="$(dirname "$(find "$build" -name "$t" -type f -perm -u+x | head -n1)")"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@"
done
